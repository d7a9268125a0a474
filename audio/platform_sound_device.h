#pragma once
// The sound device the programs play through on this platform: DirectSound on
// Windows, SDL2 elsewhere. Both tell why they failed and count underruns.

#ifdef _WIN32
#include "audio/directsound_sound_device.h"
namespace ml {
using PlatformSoundDevice = DirectSoundDevice;
}
#else
#include "audio/sdl_sound_device.h"
namespace ml {
using PlatformSoundDevice = SdlSoundDevice;
}
#endif
