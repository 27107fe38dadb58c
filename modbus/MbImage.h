// Register image of a Modbus line: cells only for the addresses its output tags use.
// Cells come in pages of 64 addresses, made when a tag needs one; every other
// address reads as a zero cell.  An idle line so holds a few kilobytes instead
// of a cell for each of the 65536 addresses.
#ifndef MB_IMAGE_H
#define MB_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "T_MB.h"

class RegisterImage {
public:
    static constexpr uint32_t kPageBits = 6;
    static constexpr uint32_t kPageCells = 1u << kPageBits;

    // The cell of an address; a zero cell when none was made (or past the image).
    const RegisterCell& operator[](uint32_t address) const
    {
        const RegisterCell* c = Find(address);
        return c ? *c : Zero();
    }
    // The cell of an address, or null when none was made.
    const RegisterCell* Find(uint32_t address) const
    {
        const uint32_t p = address >> kPageBits;
        if (p >= pages_.size() || !pages_[p])
            return nullptr;
        return &pages_[p]->cells[address & (kPageCells - 1)];
    }
    RegisterCell* Find(uint32_t address)
    {
        return const_cast<RegisterCell*>(static_cast<const RegisterImage*>(this)->Find(address));
    }
    // The cell of an address, made (zeroed) with its page when new; null past
    // the image.
    RegisterCell* Make(uint32_t address)
    {
        if (address >= MB_IMAGE_SIZE)
            return nullptr;
        if (pages_.empty())
            pages_.resize(MB_IMAGE_SIZE / kPageCells);
        std::unique_ptr<Page>& p = pages_[address >> kPageBits];
        if (!p)
            p.reset(new Page());
        return &p->cells[address & (kPageCells - 1)];
    }
    // Pages made so far.
    size_t Pages() const
    {
        size_t n = 0;
        for (const auto& p : pages_)
            n += p ? 1 : 0;
        return n;
    }

private:
    struct Page {
        RegisterCell cells[kPageCells] = {};
    };
    static const RegisterCell& Zero()
    {
        static const RegisterCell kZero = {};
        return kZero;
    }
    std::vector<std::unique_ptr<Page>> pages_;
};

#endif  // MB_IMAGE_H
