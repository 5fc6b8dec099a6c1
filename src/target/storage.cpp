// Lookup in the storage bank table.
#include "target/storage.h"

#include "support/logger.h"

const char* BoolToString(bool value)
{
    return value ? "true" : "false";
}

bool ZOLKStorage::GetBankInfo(uint32_t bankNumber, const ChipInfo* pChipInfo, BankInfo* out,
                              const BuildForm& form)
{
    // Bank numbers 0 and 1 are the only ones looked up; a null chip or output, or a bank of 2 or
    // more, fails here without a message.
    if (out == nullptr || bankNumber >= 2 || pChipInfo == nullptr) {
        return false;
    }
    for (const StorageBankRow& row : kStorageBankTable) {
        // The row's chip number passes through form.TableChipNumber before it is compared with the
        // reported one; all four chip fields and the bank must match, and the first matching row
        // wins.
        if (form.TableChipNumber(row.chip.chipNumber) == pChipInfo->chipNumber &&
            row.chip.expandFlash == pChipInfo->expandFlash && row.chip.ecc == pChipInfo->ecc &&
            row.chip.dualBank == pChipInfo->dualBank && row.bank.bankNumber == bankNumber) {
            *out = row.bank;
            return true;
        }
    }

    // The missing-row message shows the chip number in hex when the form's chip numbers are
    // hexadecimal digits, in decimal otherwise.
    if (form.HexDigitChipNumbers()) {
        LOG_HERE(LOG_ERROR,
                 "Storage for the chip information below is not defined\nChip Number : 0x%x\nBank Number : "
                 "%d\nDual Bank : %s\nExpand Flash : %s\nECC : %s\n",
                 pChipInfo->chipNumber, static_cast<int>(bankNumber), BoolToString(pChipInfo->dualBank),
                 BoolToString(pChipInfo->expandFlash), BoolToString(pChipInfo->ecc));
    } else {
        LOG_HERE(LOG_ERROR,
                 "Storage for the chip information below is not defined\nChip Number : %d\nBank Number : "
                 "%d\nDual Bank : %s\nExpand Flash : %s\nECC : %s\n",
                 static_cast<int>(pChipInfo->chipNumber), static_cast<int>(bankNumber),
                 BoolToString(pChipInfo->dualBank), BoolToString(pChipInfo->expandFlash),
                 BoolToString(pChipInfo->ecc));
    }
    // Unlike the early return above, this failure has been logged.
    return false;
}
