"""A short tour of the SDK: import it, watch its log records arrive in Python's logging."""

import logging

logging.basicConfig(level=logging.INFO, format="%(levelname)-7s %(name)s: %(message)s")

import quelt_sdk  # noqa: E402  (the import itself logs the SDK version)

print(f"quelt_sdk exports {len(quelt_sdk.__all__)} names")
print("log levels:", ", ".join(f"{level!r}={int(level)}" for level in
                               (getattr(quelt_sdk.LogLevel, name) for name in ("Error", "Warn", "Info", "Debug", "Trace"))))
