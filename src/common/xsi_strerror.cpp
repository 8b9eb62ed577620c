// The XSI strerror_r, which returns an error number and fills the buffer. On glibc the name
// means the GNU form (returning the text) whenever _GNU_SOURCE is set, and the C++ compiler
// always sets it; this file alone is compiled without it. It must therefore include no C++
// library header, which would set it again before <string.h> is read.
#undef _GNU_SOURCE
#if !defined(_POSIX_C_SOURCE) || _POSIX_C_SOURCE < 200112L
#undef _POSIX_C_SOURCE
#define _POSIX_C_SOURCE 200112L
#endif
#include <string.h>

namespace common {

int xsi_strerror_r(int error_number, char* buffer, size_t size) {
    return strerror_r(error_number, buffer, size);
}

}  // namespace common
