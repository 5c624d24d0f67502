// libPyraSdk.so is made of pyrasdk_core whole; this file only gives the
// shared library target a source of its own.
