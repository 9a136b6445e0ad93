"""Python-side runtime helpers that live beside the native module."""
