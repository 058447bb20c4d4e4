"""Python helpers that ship beside the KVU plug-in (kavero_device.so)."""
