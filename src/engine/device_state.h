// DeviceState: the life cycle of a Device.
//
// down -> up when the interface reports up, up -> down on a down event,
// any -> closed by Device::Close, which is final.
#pragma once

#include <cstdint>
#include <string>

namespace bm {

enum class DeviceState : uint32_t { Down = 0, Up = 1, Closed = 2 };
// "down", "up", "closed", otherwise "deviceState(<n>)".
std::string DeviceStateString(DeviceState s);

}  // namespace bm
