#pragma once
// Handles that carry a generation: the low 16 bits name a slot (plus one, so no handle is 0),
// the high 16 bits the slot's generation, which changes whenever the slot is freed. A stale
// handle therefore finds nothing instead of reaching whatever reuses its slot. Freed slots
// are reused in the order they were freed, so one slot comes round again only after all the
// others have.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace os {

template <typename T>
struct handle_table {
    static constexpr uint32_t max_slots = 0xFFFF;

    // Returns the new handle, or 0 when every slot is in use.
    uint32_t add(std::shared_ptr<T> item)
    {
        std::lock_guard lock(mutex);
        uint32_t index;
        if (!free_slots.empty()) {
            index = free_slots.front();
            free_slots.pop_front();
        } else if (slots.size() < max_slots) {
            index = static_cast<uint32_t>(slots.size());
            slots.emplace_back();
        } else {
            return 0;
        }
        slots[index].item = std::move(item);
        return handle_of(index);
    }

    // Shared: the threads of a hand-off look up the same semaphores for every entry.
    std::shared_ptr<T> find(uint32_t handle)
    {
        std::shared_lock lock(mutex);
        const slot* s = lookup(handle);
        return s ? s->item : nullptr;
    }

    // Takes the item out; the handle is invalid from now on.
    std::shared_ptr<T> remove(uint32_t handle)
    {
        std::lock_guard lock(mutex);
        slot* s = lookup(handle);
        if (!s)
            return nullptr;
        std::shared_ptr<T> item = std::move(s->item);
        s->item = nullptr;
        ++s->generation;
        free_slots.push_back((handle & 0xFFFF) - 1);
        return item;
    }

private:
    struct slot {
        std::shared_ptr<T> item;
        uint16_t generation = 1;
    };

    uint32_t handle_of(uint32_t index) const
    {
        return (static_cast<uint32_t>(slots[index].generation) << 16) | (index + 1);
    }

    slot* lookup(uint32_t handle)
    {
        return const_cast<slot*>(std::as_const(*this).lookup(handle));
    }

    const slot* lookup(uint32_t handle) const
    {
        const uint32_t low = handle & 0xFFFF;
        if (low == 0 || low > slots.size())
            return nullptr;
        const slot& s = slots[low - 1];
        if (!s.item || s.generation != (handle >> 16))
            return nullptr;
        return &s;
    }

    std::shared_mutex mutex;
    std::vector<slot> slots;
    std::deque<uint32_t> free_slots;
};

}  // namespace os
