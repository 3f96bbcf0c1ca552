// CRC-32C (Castagnoli polynomial, reflected form 0x82F63B78), as used to key
// the duplicate cache.  Uses the SSE4.2 crc32 instruction when the processor
// has it and a table-driven version otherwise; both give identical results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bm {

// CRC-32C of data[0, n).  Crc32c("123456789", 9) == 0xE3069283.
uint32_t Crc32c(const void* data, size_t n);

// Continues a CRC: Crc32cExtend(Crc32c(a), b) == Crc32c(a followed by b).
// Crc32cExtend(0, data, n) == Crc32c(data, n).
uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t n);

// The portable version, exposed so tests can compare it with the hardware one.
uint32_t Crc32cPortable(uint32_t crc, const void* data, size_t n);

// True when Crc32c uses the processor instruction.
bool Crc32cIsHardware();

}  // namespace bm
