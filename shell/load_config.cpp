// The image's load configuration directory, which no run-time library supplies here. Its one
// setting, DependentLoadFlags, the linker fills in (/dependentloadflag): from Windows 10 1607 on,
// the loader then looks for the libraries this image imports in System32 alone.
#include <windows.h>

// Every field zero but the size, so no security cookie, no lock prefixes, no heap or affinity
// settings and no control-flow guard. The size is that of the structure as the first x64
// systems defined it (0x70 bytes, through SEHandlerCount), which every x64 loader knows and which
// covers DependentLoadFlags, the WORD at 0x4E. Made by a constant function from a value-initialized
// structure, which names no field it leaves zero (clang 19 warns of a designated initializer
// that leaves any out), and still a constant the compiler writes into the image as it is.
static constexpr IMAGE_LOAD_CONFIG_DIRECTORY64 LoadConfig() {
    IMAGE_LOAD_CONFIG_DIRECTORY64 config{};
    config.Size = 0x70;
    return config;
}

extern "C" const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = LoadConfig();
static_assert(sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64) == 0x70,
              "the structure of the first x64 systems");
