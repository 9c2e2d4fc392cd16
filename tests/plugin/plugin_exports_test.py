#!/usr/bin/env python3
"""The plug-in library's entry symbols, checked without our loader.

Usage: plugin_exports_test.py LIBRARY

Python's ctypes loads the library, reads the descriptor through the exported data symbol and calls
veltranoPluginId; readelf lists the dynamic symbols, which must be unmangled, global and of default visibility.
"""
import ctypes
import subprocess
import sys
import unittest

LIBRARY = sys.argv[1]
DESCRIPTOR = b"__VELTRANO_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=|pluginversion="


class Exports(unittest.TestCase):
    def test_ctypes_reads_the_descriptor_and_the_id(self):
        library = ctypes.CDLL(LIBRARY)
        # The symbol is a pointer to the text: c_char_p reads through it.
        descriptor = ctypes.c_char_p.in_dll(library, "veltranoPluginDescriptor").value
        self.assertEqual(descriptor, DESCRIPTOR)
        self.assertEqual(len(descriptor), 80)
        plugin_id = library.veltranoPluginId
        plugin_id.restype = ctypes.c_char_p
        plugin_id.argtypes = []
        self.assertEqual(plugin_id(), b"Veltrano.Stream")
        self.assertTrue(hasattr(library, "veltranoCreatePlugin"))

    def test_readelf_shows_unmangled_default_global_symbols(self):
        output = subprocess.run(["readelf", "--dyn-syms", "-W", LIBRARY], capture_output=True, text=True,
                                timeout=60, check=True).stdout
        found = {}
        for line in output.splitlines():
            fields = line.split()
            # Num: Value Size Type Bind Vis Ndx Name
            if len(fields) >= 8 and fields[7] in ("veltranoCreatePlugin", "veltranoPluginId",
                                                  "veltranoPluginDescriptor"):
                found[fields[7]] = (fields[3], fields[4], fields[5], fields[6])
        self.assertEqual(found.get("veltranoCreatePlugin")[:3], ("FUNC", "GLOBAL", "DEFAULT"))
        self.assertEqual(found.get("veltranoPluginId")[:3], ("FUNC", "GLOBAL", "DEFAULT"))
        self.assertEqual(found.get("veltranoPluginDescriptor")[:3], ("OBJECT", "GLOBAL", "DEFAULT"))
        for name, (_, _, _, section) in found.items():
            self.assertNotEqual(section, "UND", name + " must be defined here")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
