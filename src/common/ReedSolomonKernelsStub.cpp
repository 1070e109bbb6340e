/*
 * Each accelerated kernel getter here returns the portable kernels, so any selection by processor
 * feature ends up with the portable routines.
 */
#include "common/ReedSolomonKernels.h"

namespace zorvan::gf {
GfKernels Ssse3Kernels() { return PortableKernels(); }
GfKernels GfniSsse3Kernels() { return PortableKernels(); }
GfKernels Avx2Kernels() { return PortableKernels(); }
GfKernels GfniAvx2Kernels() { return PortableKernels(); }
GfKernels Avx512Kernels() { return PortableKernels(); }
GfKernels GfniAvx512Kernels() { return PortableKernels(); }
}  // namespace zorvan::gf
