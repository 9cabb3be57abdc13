// Owner of the shared precompiled header; compiles nothing of its own.
