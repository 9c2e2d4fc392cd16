// The descriptor that the host reads before it loads anything else: a data symbol, so that a pointer to
// constant characters (not itself const) with external linkage is exported.
extern "C" {
__attribute__((visibility("default"))) const char* veltranoPluginDescriptor =
    "__VELTRANO_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=|pluginversion=";
}
