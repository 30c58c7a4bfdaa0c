/*
 * Accepts each message and drops it; opening one ignores every argument and sets no error.
 */
#include "platform/mpu401/sink.h"

namespace mpu401 {
namespace {

struct null_sink : sink {
    void send(const midi_message&) override {}
};

std::unique_ptr<sink> open_null(const std::string&, const sink_context&, std::string&) {
    return std::make_unique<null_sink>();
}

}  // namespace

// A namespace-scope const is file-local by default; extern gives it external linkage.
extern const sink_kind null_sink_kind = {"null", "null", "discards every message", open_null,
                                         nullptr};

}  // namespace mpu401
