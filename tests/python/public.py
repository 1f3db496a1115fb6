"""Stand-in for the host panel's helper module `public`.

Configured from the environment at each call, like a panel reading its
settings: VARDO_PANEL (panel folder, default: the working folder),
VARDO_HOME (the home site), VARDO_CA_FILE (a CA bundle trusted besides the
system store), VARDO_TIMEOUT (seconds), VARDO_VERSION. Relative paths are
the process's working folder's, as for os.path.exists.

Every httpPost is recorded in `posts` as (url, a copy of the data) so that
tests can see exactly what the module handed to its host.
"""
import json
import os
import ssl
import tempfile
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

posts = []


class PanelError(Exception):
    """The host's own error: the panel reports its message to the browser."""


def _tls_context():
    # Verification stays on: a sandbox is trusted by adding its CA, never by
    # switching checks off.
    context = ssl.create_default_context()
    ca_file = os.environ.get("VARDO_CA_FILE")
    if ca_file:
        context.load_verify_locations(cafile=ca_file)
    return context


def httpPost(url, data):
    posts.append((url, dict(data)))
    body = urllib.parse.urlencode(data).encode("utf-8")
    request = urllib.request.Request(url, data=body, method="POST")
    opener = urllib.request.build_opener(
        urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=_tls_context())
    )
    timeout = float(os.environ.get("VARDO_TIMEOUT", "60"))
    try:
        with opener.open(request, timeout=timeout) as answer:
            return answer.read().decode("utf-8")
    except urllib.error.HTTPError as error:
        # An answer with an error status is still the cloud's answer.
        return error.read().decode("utf-8")


def returnMsg(status, msg):
    return {"status": status, "msg": msg}


def readFile(filename, mode="r"):
    try:
        with open(filename, mode, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError):
        return False


def writeFile(filename, s, mode="w"):
    folder = os.path.dirname(os.path.abspath(filename))
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=".write-")
        with os.fdopen(fd, mode, encoding="utf-8") as f:
            f.write(s)
        os.replace(temporary, filename)
        return True
    except OSError:
        return False


def get_panel_path():
    return os.environ.get("VARDO_PANEL") or os.getcwd()


def GetConfigValue(key):
    if key == "home":
        return os.environ.get("VARDO_HOME", "https://www.vardo.example")
    return None


def format_date(format=None, times=None):
    if format is None:
        format = "%Y-%m-%d %H:%M:%S"
    if times is None:
        times = time.time()
    return time.strftime(format, time.localtime(times))


def get_error_info():
    return traceback.format_exc()


def version():
    return os.environ.get("VARDO_VERSION", "9.2.0")

