// KT::sink::basic_sink: a sink over a standard stream, for the programs that
// write a trace log (or decoded text) to a stream they already have, and
// for tests that keep a log in memory:
//
//   std::ostringstream bytes;
//   KT::trace::logger log(std::make_unique<KT::sink::stream_sink>(bytes), nullptr, 1 << 16, 7);
//
// The stream is not owned and must outlive the sink. The sink is usable
// while the stream is not in the bad state.
#pragma once

#include "trace/logger.h"

#include <ostream>

namespace KT::sink {

template <class Stream>
class basic_sink final : public KT::trace::sink {
public:
    explicit basic_sink(Stream& stream) : stream_(&stream) {}

    bool is_open() const override { return !stream_->bad(); }
    void sync() override { stream_->flush(); }
    bool write(const void* data, std::size_t length) override {
        stream_->write(static_cast<const typename Stream::char_type*>(data),
                       static_cast<std::streamsize>(length / sizeof(typename Stream::char_type)));
        return stream_->good();
    }

    Stream& stream() const { return *stream_; }

private:
    Stream* stream_;
};

using stream_sink = basic_sink<std::ostream>;

}  // namespace KT::sink
