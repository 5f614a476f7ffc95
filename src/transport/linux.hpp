// The transport for units the Linux SCSI generic driver presents as /dev/sgN.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "fork.hpp"
#include "transport/transport.hpp"

struct sg_io_hdr;

namespace vexlor::transport::linux {

// The host adapter status of one command's reply; codes 12 and above are Unknown, keeping the code.
struct HostStatus {
    enum class Kind { Ok, NoConnect, BusBusy, Timeout, BadTarget, Abort, Parity, Error, Reset, BadIntr, Passthrough, SoftError, Unknown };
    std::uint16_t code = 0;

    Kind kind() const { return code < static_cast<std::uint16_t>(Kind::Unknown) ? static_cast<Kind>(code) : Kind::Unknown; }
    bool operator==(const HostStatus&) const = default;
};
// "NoConnect", "Unknown(14)".
std::string debug_string(HostStatus h);

// The `info` word of one command's reply.
struct Info {
    std::uint32_t bits = 0;
    bool operator==(const Info&) const = default;
};
// "OK | INDIRECT_IO", "CHECK | DIRECT_IO".
std::string to_string(Info i);

// Each command is written to the node and its reply read back (the driver's asynchronous
// interface), so the wait for a unit that never answers can be cut short by the stop check from
// any thread; a command so cut short stays with the driver, which answers it later. Commands
// queue at the tail, so the unit sees them in the order they were written, and a later command
// waits for those cut short before it on a unit that runs one at a time.
class SgTransport final : public Transport {
public:
    // A session takes the node for itself; a listing's probe only shares it for one INQUIRY.
    enum class Access { Exclusive, Shared };
    static std::expected<std::unique_ptr<SgTransport>, IoError> open(const std::string& path, Access access = Access::Exclusive);
    ~SgTransport() override;

    std::size_t max_transfer() const override { return static_cast<std::size_t>(max_transfer_); }
    std::expected<Reply, Error> execute(std::span<const std::uint8_t> cdb, Data data, Duration timeout) override;
    void abandon() override;

private:
    struct Request;
    SgTransport(int fd, std::int32_t max_transfer);
    void collect();
    void drop(std::int32_t pack_id);
    std::expected<void, Error> submit(const sg_io_hdr& h);
    std::expected<void, Error> await(Request& request, Duration timeout);

    int fd_;
    // A forked child shares the open file, and with it the replies the driver holds for the parent.
    fork::Owner owner_;
    std::int32_t max_transfer_;
    std::int32_t next_id_ = 0;
    // Commands cut short: the driver still writes their sense and data here when their replies come.
    std::vector<std::unique_ptr<Request>> orphans_;
};

}  // namespace vexlor::transport::linux
