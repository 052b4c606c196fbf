// The single-instance launch message's decoder (platform/linux/single_instance): another
// process writes its body. A body it reads is exactly what the encoder makes of the launch.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "platform/linux/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto launch = qf::decode_launch(body);
    if (!launch) return 0;
    FUZZ_CHECK(qf::encode_launch(*launch) == body);
    return 0;
}
