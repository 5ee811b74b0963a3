"""The X server killed while the --listen daemon is transcribing, a pick list, the conversation reply: the daemon lives on, keeps every
capture's transcript and serves a dictation once the server is back (see xloss_sweep.py)."""
import pytest

from conftest import BOTH_DESKTOPS
from test_listen import daemons, model_dir  # noqa: F401
from xloss_sweep import (daemon_stage, test_daemon_shows_a_dictation_within_10_s_of_the_servers_return,  # noqa: F401
                         test_daemon_uses_at_most_1_percent_of_a_core_while_x_is_away)


@BOTH_DESKTOPS
@pytest.mark.parametrize("stage", ["transcribing", "pick list", "reply"])
def test_daemon_lives_through_the_server_dying(home, xdisplay, model_dir, daemons, request, stage):
    daemon_stage(home, xdisplay, model_dir, daemons, request, stage)
