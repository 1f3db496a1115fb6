"""Stand-in for the host module `pluginAuth`: its Plugin class records how
it is constructed and called."""

calls = []


class Plugin:
    def __init__(self, flag):
        self.flag = flag

    def get_plugin_list(self, force=False):
        calls.append((self.flag, force))
        return [{"name": "installed_one"}]
