// The byte layout of the PE/COFF and TE headers: where each header lies and
// the offsets of the fields the reader and the header writers use, from the
// start of their header. The reader's and the writers' one description.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pecoff::layout {

// DOS header: 64 bytes, then (in most linkers' output) a DOS program.
inline constexpr size_t kDosHeaderSize = 64;
inline constexpr size_t kDosLastPageBytes = 0x02;    // e_cblp
inline constexpr size_t kDosPages = 0x04;            // e_cp
inline constexpr size_t kDosHeaderParagraphs = 0x08;  // e_cparhdr
inline constexpr size_t kDosRelocationTable = 0x18;  // e_lfarlc
inline constexpr size_t kDosPeOffset = 0x3C;         // e_lfanew
inline constexpr uint16_t kDosMagic = 0x5A4D;        // "MZ"

inline constexpr size_t kPeSignatureSize = 4;
inline constexpr uint32_t kPeSignature = 0x0000'4550;  // "PE\0\0"

// COFF file header, behind the signature.
inline constexpr size_t kCoffHeaderSize = 20;
inline constexpr size_t kCoffMachine = 0;
inline constexpr size_t kCoffSectionCount = 2;
inline constexpr size_t kCoffSymbolTable = 8;  // a file offset
inline constexpr size_t kCoffSymbolCount = 12;
inline constexpr size_t kCoffOptionalSize = 16;

// Optional header, behind the COFF header; its fixed part ends with
// NumberOfRvaAndSizes, and the data directories follow.
inline constexpr size_t kOptMagic = 0;
inline constexpr size_t kOptEntry = 16;
inline constexpr size_t kOptBaseOfCode = 20;
inline constexpr size_t kOptImageBase32 = 28;
inline constexpr size_t kOptImageBase64 = 24;
inline constexpr size_t kOptSectionAlignment = 32;
inline constexpr size_t kOptFileAlignment = 36;
inline constexpr size_t kOptSizeOfImage = 56;
inline constexpr size_t kOptSizeOfHeaders = 60;
inline constexpr size_t kOptCheckSum = 64;
inline constexpr size_t kOptSubsystem = 68;
inline constexpr size_t kOptFixedPe32 = 96;  // NumberOfRvaAndSizes is its last field
inline constexpr size_t kOptFixedPe32Plus = 112;
inline constexpr size_t kDirectoryEntrySize = 8;

// Section headers (pecoff::kSectionHeaderSize bytes each), behind the
// optional header or the TE header.
inline constexpr size_t kSectionVirtualSize = 8;
inline constexpr size_t kSectionRva = 12;
inline constexpr size_t kSectionRawSize = 16;
inline constexpr size_t kSectionRawOffset = 20;        // a file offset
inline constexpr size_t kSectionRelocations = 24;      // a file offset (COFF relocations, objects only)
inline constexpr size_t kSectionLineNumbers = 28;      // a file offset
inline constexpr size_t kSectionRelocationCount = 32;  // 16 bits
inline constexpr size_t kSectionLineNumberCount = 34;  // 16 bits
inline constexpr size_t kSectionCharacteristics = 36;

inline constexpr size_t kRelocBlockHeaderSize = 8;

// TE header (pecoff::kTeHeaderSize bytes), at the start of the file; the
// signature "VZ" at 0.
inline constexpr size_t kTeSignatureField = 0;
inline constexpr size_t kTeMachine = 2;
inline constexpr size_t kTeSectionCount = 4;  // 8 bits
inline constexpr size_t kTeSubsystem = 5;     // 8 bits
inline constexpr size_t kTeStrippedSize = 6;
inline constexpr size_t kTeEntry = 8;
inline constexpr size_t kTeBaseOfCode = 12;
inline constexpr size_t kTeImageBase = 16;       // 64 bits
inline constexpr size_t kTeRelocDirectory = 24;  // RVA and size
inline constexpr size_t kTeDebugDirectory = 32;  // RVA and size

}  // namespace pecoff::layout
