/*
 * Turns error codes into printable names and errno values into error codes. The name table and the
 * enum expand the same list, so a code's number is its index in the table. Input that neither
 * direction knows ends as Unexpected.
 */
#include "platform/errors.hpp"

#include <cerrno>

namespace errors {

std::string_view name(Error e) {
    static constexpr std::string_view names[] = {
#define X(n) #n,
#include "platform/errors.def"
#undef X
    };
    auto i = static_cast<size_t>(e);
    return i < std::size(names) ? names[i] : std::string_view("Unexpected");
}

// Several errno values share one code, so the mapping cannot be reversed: EACCES and EPERM both
// give AccessDenied. Callers that must tell them apart have to test errno itself.
Error fromErrno(int err) {
    switch (err) {
        case ENOENT: return Error::FileNotFound;
        case EACCES:
        case EPERM: return Error::AccessDenied;
        case ENOSPC:
        case EDQUOT: return Error::NoSpaceLeft;
        case ENAMETOOLONG: return Error::NameTooLong;
        case EISDIR: return Error::IsDir;
        case ENOTDIR: return Error::NotDir;
        case EFBIG: return Error::FileTooBig;
        case EEXIST: return Error::PathAlreadyExists;
        case ELOOP: return Error::SymLinkLoop;
        case EROFS: return Error::ReadOnlyFileSystem;
        case EBUSY: return Error::DeviceBusy;
        case EPIPE: return Error::BrokenPipe;
        case ENOMEM: return Error::OutOfMemory;
        case EMFILE:
        case ENFILE: return Error::ProcessFdQuotaExceeded;
        // EWOULDBLOCK has the same value on Linux, so a case of its own would not compile.
        case EAGAIN: return Error::WouldBlock;
        case EIO: return Error::InputOutput;
        case EINVAL: return Error::InvalidArgument;
        case ENODEV:
        case ENXIO: return Error::NoDevice;
        case ETIMEDOUT: return Error::Timeout;
        case ENOSYS:
        case EOPNOTSUPP: return Error::NotSupported;
        default: return Error::Unexpected;
    }
}

}  // namespace errors
