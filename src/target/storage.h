// The storage bank table: where each bank lies in eflash and snor for every
// supported chip configuration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "target/build_form.h"
#include "target/chip_info.h"

struct StorageBankRow {
    ChipInfo chip;  // key, chip number in decimal
    BankInfo bank;  // bankNumber is part of the key
};

// The rows of storage_banks.def, in its order; its size follows from them.
inline constexpr StorageBankRow kStorageBankTable[] = {
#define ZOLK_STORAGE_BANK(chip, expand, ecc, dual, bank, eFlashSize, eFlashOffset, snorSize, snorOffset) \
    {{chip, expand, ecc, dual}, {bank, eFlashSize, eFlashOffset, snorSize, snorOffset}},
#include "target/storage_banks.def"
#undef ZOLK_STORAGE_BANK
};

namespace storage_table_detail {
// Whether the row at index is the first of its chip.
constexpr bool FirstRowOfChip(size_t index)
{
    for (size_t i = 0; i < index; ++i) {
        if (kStorageBankTable[i].chip.chipNumber == kStorageBankTable[index].chip.chipNumber) {
            return false;
        }
    }
    return true;
}

constexpr size_t ChipCount()
{
    size_t count = 0;
    for (size_t i = 0; i < std::size(kStorageBankTable); ++i) {
        count += FirstRowOfChip(i) ? 1 : 0;
    }
    return count;
}
}  // namespace storage_table_detail

// The chips of the table, each once, in the order of their first rows: the
// chip numbers that have a per-chip form.
inline constexpr std::array<uint32_t, storage_table_detail::ChipCount()> kPerChipForms = [] {
    std::array<uint32_t, storage_table_detail::ChipCount()> chips{};
    size_t next = 0;
    for (size_t i = 0; i < std::size(kStorageBankTable); ++i) {
        if (storage_table_detail::FirstRowOfChip(i)) {
            chips[next++] = kStorageBankTable[i].chip.chipNumber;
        }
    }
    return chips;
}();

class ZOLKStorage {
    static constexpr char kLogScope[] = "ZOLKStorage";  // LOG_HERE's tags

public:
    // Finds the row for the chip (numbers as the form's table holds them) and
    // bank and copies its BankInfo into out. Reports a missing row.
    static bool GetBankInfo(uint32_t bankNumber, const ChipInfo* pChipInfo, BankInfo* out,
                            const BuildForm& form);
};

const char* BoolToString(bool value);
