// Names of PE header constants, the texts that are hashed into the header
// group. They are the constants' names in upper case with underscores.
#include "extractor/pe/flag_names.hpp"
#include "extractor/pe/pe_features.hpp"

namespace brastow::extractor::pe {

namespace {

// Each entry pairs one bit of the COFF characteristics with its text; the table has no entry for
// bit 0x0040.
constexpr FlagName kFileCharacteristics[] = {
    {0x0001, "RELOCS_STRIPPED"},     {0x0002, "EXECUTABLE_IMAGE"},
    {0x0004, "LINE_NUMS_STRIPPED"},  {0x0008, "LOCAL_SYMS_STRIPPED"},
    {0x0010, "AGGRESSIVE_WS_TRIM"},  {0x0020, "LARGE_ADDRESS_AWARE"},
    {0x0080, "BYTES_REVERSED_LO"},   {0x0100, "32BIT_MACHINE"},
    {0x0200, "DEBUG_STRIPPED"},      {0x0400, "REMOVABLE_RUN_FROM_SWAP"},
    {0x0800, "NET_RUN_FROM_SWAP"},   {0x1000, "SYSTEM"},
    {0x2000, "DLL"},                 {0x4000, "UP_SYSTEM_ONLY"},
    {0x8000, "BYTES_REVERSED_HI"},
};

// Bits 0x0001 through 0x0010 have no entry here; the lowest listed DLL flag is 0x0020.
constexpr FlagName kDllCharacteristics[] = {
    {0x0020, "HIGH_ENTROPY_VA"}, {0x0040, "DYNAMIC_BASE"}, {0x0080, "FORCE_INTEGRITY"},
    {0x0100, "NX_COMPAT"},       {0x0200, "NO_ISOLATION"}, {0x0400, "NO_SEH"},
    {0x0800, "NO_BIND"},         {0x1000, "APPCONTAINER"}, {0x2000, "WDM_DRIVER"},
    {0x4000, "GUARD_CF"},        {0x8000, "TERMINAL_SERVER_AWARE"},
};

}  // namespace

// Parser::fileHeader rejects every machine that knownMachine does not list, so for a File from
// parse() only the cases written with named constants, and the default for kMachineUnknown, can be
// reached.
std::string_view MachineString(std::uint16_t machine) {
  switch (machine) {
    case kMachineI386: return "I386";
    case 0x166: return "R4000";
    case 0x169: return "WCEMIPSV2";
    case 0x1a2: return "SH3";
    case 0x1a3: return "SH3DSP";
    case 0x1a6: return "SH4";
    case 0x1a8: return "SH5";
    case 0x1c0: return "ARM";
    case 0x1c2: return "THUMB";
    case kMachineARMNT: return "ARMNT";
    case 0x1d3: return "AM33";
    case 0x1f0: return "POWERPC";
    case 0x1f1: return "POWERPCFP";
    case 0x200: return "IA64";
    case 0x266: return "MIPS16";
    case 0x366: return "MIPSFPU";
    case 0x466: return "MIPSFPU16";
    case 0xebc: return "EBC";
    case kMachineRISCV32: return "RISCV32";
    case kMachineRISCV64: return "RISCV64";
    case kMachineRISCV128: return "RISCV128";
    case kMachineAMD64: return "AMD64";
    case 0x9041: return "M32R";
    case kMachineARM64: return "ARM64";
    default: return "UNKNOWN";  // 0x0 included
  }
}

std::vector<std::string_view> FileCharacteristicsStrings(std::uint16_t chars) {
  return setFlagNames(kFileCharacteristics, chars);
}

// extractHeaderInfo calls this only when the optional header exists; without it the DLL flags list
// stays empty.
std::vector<std::string_view> DLLCharacteristicsStrings(std::uint16_t chars) {
  return setFlagNames(kDllCharacteristics, chars);
}

// Each value maps to one text, which extractHeaderInfo hashes into the subsystem block; values
// with no case share the text UNKNOWN, so they all land in the same bin.
std::string_view SubsystemString(std::uint16_t subsystem) {
  switch (subsystem) {
    case 1: return "NATIVE";
    case 2: return "WINDOWS_GUI";
    case 3: return "WINDOWS_CUI";
    case 5: return "OS2_CUI";
    case 7: return "POSIX_CUI";
    case 9: return "WINDOWS_CE_GUI";
    case 10: return "EFI_APPLICATION";
    case 11: return "EFI_BOOT_SERVICE_DRIVER";
    case 12: return "EFI_RUNTIME_DRIVER";
    case 13: return "EFI_ROM";
    case 14: return "XBOX";
    case 16: return "WINDOWS_BOOT_APPLICATION";
    default: return "UNKNOWN";  // 0, 4, 6, 8, 15 and above 16
  }
}

// For a File from parse() the magic is one of the two named values, since Parser::optionalHeader
// rejects any other, so UNKNOWN is not reached there; with no optional header extractHeaderInfo
// hashes an empty text instead of calling this.
std::string_view MagicString(std::uint16_t magic) {
  switch (magic) {
    case kMagicPE32: return "PE32";
    case kMagicPE32Plus: return "PE32_PLUS";
    default: return "UNKNOWN";
  }
}

}  // namespace brastow::extractor::pe
