// Chunked byte transfer from a source endpoint to a sink endpoint: a file
// opened with an open mode, or a pair of caller functions ("get" produces
// data, "put" consumes it).
//
//     auto file = KT::make_file_transform(path, KT::open_in | KT::open_binary);
//     auto sink = KT::make_external_transform(put, 0);
//     std::error_code ec;
//     if (!KT::transform(*file, *sink, ec)) report(ec);
//
// A transfer succeeds only when the sink took every byte and was finalised
// without error: a sink that fails on its last chunk, or a file sink whose
// buffered bytes cannot be written out, fails the transfer.
#pragma once

#include "base/path.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <memory>
#include <system_error>

namespace KT {

// Open modes of a file endpoint.
inline constexpr unsigned open_app = 1;
inline constexpr unsigned open_ate = 2;
inline constexpr unsigned open_binary = 4;
inline constexpr unsigned open_in = 8;
inline constexpr unsigned open_out = 16;
inline constexpr unsigned open_trunc = 32;

class data_transform {
public:
    // Attributes of a put call: 0 for data, end_of_data when finalising.
    using attrs = std::uint32_t;
    static constexpr attrs end_of_data = 4;

    virtual ~data_transform();
    virtual const char* name() const = 0;
    // 0, or -1 with errno (see the implementations).
    virtual int update(const void* in, std::size_t* in_len, void* out, std::size_t* out_len, void** out_ptr) = 0;
    virtual int finalize(void** out_ptr, std::size_t* out_len) = 0;
    virtual std::size_t read_size() const = 0;
    virtual std::size_t write_size() const = 0;
    virtual bool eof() const = 0;
    virtual bool writable() const = 0;
    virtual bool readable() const = 0;
};

using get_function = std::function<long(void*, std::size_t)>;
using put_function = std::function<long(const void*, std::size_t, data_transform::attrs)>;

std::unique_ptr<data_transform> make_file_transform(const kestrune::filesystem::v1::path& path, unsigned mode,
                                                    std::error_code& ec);
// Throws std::system_error "Failed to open file: ".
std::unique_ptr<data_transform> make_file_transform(const kestrune::filesystem::v1::path& path, unsigned mode);

std::unique_ptr<data_transform> make_external_transform(get_function get, std::size_t get_size, put_function put,
                                                        std::size_t put_size, std::error_code& ec);
// Throwing forms: "Failed to create external provider transform: ".
std::unique_ptr<data_transform> make_external_transform(get_function get, std::size_t get_size, put_function put,
                                                        std::size_t put_size);
std::unique_ptr<data_transform> make_external_transform(get_function get, std::size_t get_size);
std::unique_ptr<data_transform> make_external_transform(put_function put, std::size_t put_size);
// A source reading the caller's stream (which must outlive the endpoint).
std::unique_ptr<data_transform> make_external_transform(std::istream& stream);

bool transform(data_transform& source, data_transform& sink, std::error_code& ec);
int transform_chunk(data_transform& source, data_transform& sink, void* buffer, std::size_t* length);

}  // namespace KT
