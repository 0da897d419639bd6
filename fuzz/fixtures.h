// Fixed keys and names shared by the fuzz targets and the seed writer, so
// that seeds made with them pass the checks in front of the code under test
// (signatures, certificates, record tags) and the fuzzer starts deep.
// Fixed keys are for fuzzing only: nothing here may reach a program.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quendo::fuzz {

inline std::string Filled(char byte, std::size_t size = 32) { return std::string(size, byte); }

inline std::string DeviceSeed() { return Filled('\x11'); }
inline std::string CaSeed() { return Filled('\x22'); }
inline std::string SessionSeed() { return Filled('\x33'); }
// Records from master to device and back.
inline std::string MasterToDeviceKey() { return Filled('\x44'); }
inline std::string DeviceToMasterKey() { return Filled('\x55'); }
inline std::string UserProtectionKey() { return Filled('\x66'); }

inline constexpr std::string_view kDeviceId = "123456789";
inline constexpr std::string_view kMaster = "anna";
inline constexpr std::string_view kMachineId = "0123456789abcdef0123456789abcdef";
// 2100-01-01: certificates of the seeds stay valid against kNow.
inline constexpr std::string_view kExpires = "4102444800";
inline constexpr std::chrono::system_clock::time_point kNow{std::chrono::seconds(1796000000)};

// Splits fuzz input into the records of one run.
inline constexpr std::string_view kRecordSeparator = "\n--record--\n";

template <typename Visit>
void ForEachRecord(std::string_view input, Visit visit) {
  for (;;) {
    const std::size_t end = input.find(kRecordSeparator);
    visit(input.substr(0, end));
    if (end == std::string_view::npos) return;
    input.remove_prefix(end + kRecordSeparator.size());
  }
}

}  // namespace quendo::fuzz
