"""The exception every failed call raises."""


class Error(Exception):
    """A call of the module or the embedding library failed.

    ``code`` is the result code (the module's ``RESULT_*`` values, the host
    conversions' and the library's own), ``name`` its name
    (``"RESULT_BAD_FORMAT"``) and ``text`` what it means.
    """

    def __init__(self, code, text, name=""):
        super().__init__(code, text, name)
        self.code = code
        self.text = text
        self.name = name or None

    def __str__(self):
        if self.name:
            return f"{self.text} ({self.name}, {self.code})"
        return f"{self.text} ({self.code})"
