// Fuzz target for the record channel's Open.
//
// Threat model: records come through the relay, which sees them but must
// not be able to read, forge, replay or reorder them; a hostile relay (or
// a man-in-the-middle before TLS) controls every byte of each record and
// their order. Open must refuse any record the peer did not seal, never
// accept a counter at or below the last accepted one, and leave the
// channel usable after a refusal. The input is a run of records; every
// record the fuzz input offers is also sealed by the genuine peer and must
// then open to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fixtures.h"
#include "recorder.h"
#include "secure/channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace secure = quendo::secure;
  namespace fuzz = quendo::fuzz;
  auto device = secure::newChannel(fuzz::DeviceToMasterKey(), fuzz::MasterToDeviceKey());
  auto master = secure::newChannel(fuzz::MasterToDeviceKey(), fuzz::DeviceToMasterKey());
  if (!device.ok() || !master.ok()) __builtin_trap();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::uint64_t last = 0;
  fuzz::ForEachRecord(input, [&](std::string_view record) {
    auto opened = (*master)->Open(record);
    if (opened.ok()) {
      const std::uint64_t counter = secure::RecordCounter(record);
      if (counter <= last) __builtin_trap();
      last = counter;
    }
    // The genuine peer's record of the same bytes opens after whatever came
    // before, unless the fuzz input used up the counters already.
    fuzz::Recorder wire;
    if ((*device)->Send(wire, secure::kRecordClassControl, record)) __builtin_trap();
    const std::string& sealed = wire.sent.at(0);
    auto genuine = (*master)->Open(sealed);
    if (secure::RecordCounter(sealed) > last) {
      if (!genuine.ok() || *genuine != record) __builtin_trap();
      last = secure::RecordCounter(sealed);
    } else if (genuine.ok()) {
      __builtin_trap();
    }
  });
  return 0;
}
