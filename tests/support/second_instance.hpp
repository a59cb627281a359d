#pragma once
// Playing a second start of the program over the test's session bus.
//
//   support::execute_callback("(['velmora-vpn', '--x'], '/tmp')")   -> "" when answered
//
// The text is a GVariant of any shape, so a test can also send what no real second start
// would (wrong types, missing arguments); the result is the bus's error text then.
#include <string>

namespace support {

inline constexpr const char* kSingleInstanceName = "ru.qelvar.vpn.SingleInstance";
inline constexpr const char* kSingleInstancePath = "/ru/qelvar/vpn/SingleInstance";

std::string execute_callback(const std::string& gvariant_parameters);
// Whether some process owns the single-instance name on the session bus.
bool single_instance_owned();

}  // namespace support
