"""Moving the X pointer for a click. "xdotool mousemove --sync" waits until the pointer has
moved: asked to go where it already is (a click repeated until it takes), it waits forever."""
import subprocess


def pointer_to(env, x, y, timeout=20, check=True):
    where = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=env, capture_output=True,
                           timeout=timeout).stdout.decode()
    if f"X={x}\nY={y}\n" not in where:
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], env=env, capture_output=True,
                       timeout=timeout, check=check)
