"""The X server killed at a sweep of moments over the life of the settings window (the editor's
text is written back) and of --player (playback stops); both end with status 1 (see
xloss_sweep.py)."""
from xloss_sweep import (test_one_shot_modes_end_within_2_s_of_the_loss,  # noqa: F401
                         test_player_ends_with_status_1_and_stops_playback_wherever_the_server_dies,
                         test_settings_window_writes_back_the_editor_text_wherever_the_server_dies)
