"""Stand-in for the host panel's main module: the browser session and the
process cache. Tests empty them in place between cases, since the module
keeps the objects it bound at import."""


class Session(dict):
    """The requesting browser's session: a mapping; removing an absent key
    raises KeyError."""


class Cache:
    """The process-wide store: get of an absent key is None; delete of an
    absent key is harmless."""

    def __init__(self):
        self.values = {}

    def get(self, key):
        return self.values.get(key)

    def set(self, key, value, timeout=None):
        self.values[key] = value

    def delete(self, key):
        self.values.pop(key, None)

    def clear(self):
        self.values.clear()


session = Session()
cache = Cache()
