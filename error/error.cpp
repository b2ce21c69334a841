#include "error/error.h"

// The address the current function returns to: each compiler's own
// intrinsic, as the language has none.
#ifdef _MSC_VER
#include <intrin.h>
#define TESSEL_RETURN_ADDRESS() quintptr(_ReturnAddress())
#else // GCC, Clang and MinGW
#define TESSEL_RETURN_ADDRESS() quintptr(__builtin_return_address(0))
#endif

// Never inlined: inlined, the return address would be that of the raising
// function's own caller.
Q_NEVER_INLINE Error::Error(QString typeName, QString message)
    : typeName_(std::move(typeName)), message_(std::move(message)), utf8_(message_.toUtf8()),
      address_(TESSEL_RETURN_ADDRESS()) {}
