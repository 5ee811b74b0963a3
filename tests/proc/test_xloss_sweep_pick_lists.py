"""The X server killed at a sweep of moments over the life of the pick lists (--snippets,
--history): they end with status 1 and leave the store as it was (see xloss_sweep.py)."""
from xloss_sweep import (test_one_shot_modes_end_within_2_s_of_the_loss,  # noqa: F401
                         test_pick_list_ends_with_status_1_wherever_the_server_dies)
