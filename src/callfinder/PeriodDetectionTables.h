#pragma once

// The transition tables of the branch-free crossing detector, shared by its plain C++ and its
// SSE2 steps. Internal to the period detection (PeriodDetection.cpp, PeriodDetectionSse2.h).

#include <cstdint>

namespace noctivox::period_detection {

// The flags F and U of the crossing detector (see findPeriodsBranchFree) as one of three states,
// each named by the shift of its field in a transition word: both directions seen since the
// reference (also before the first crossing; the next crossing acts), or only falling ones, or
// only rising ones (the direction of the acting crossing).
inline constexpr unsigned kBothSeen = 0;
inline constexpr unsigned kFallingSeen = 16;
inline constexpr unsigned kRisingSeen = 32;
inline constexpr unsigned kStateBits = 0x30;
inline constexpr unsigned kActingBits = 0x0f;
inline constexpr unsigned kActingCountShift = 6;

// For a 4-bit mask of crossings and the 4-bit mask of those that rise, the 16-bit field at the
// shift of each state: the mask of the crossings that act (low 4 bits), ORed with the state after
// the last of them and with the number that act (from bit 6).
struct ActingTransitions {
    std::uint64_t words[16][16];
};

constexpr ActingTransitions makeActingTransitions() {
    ActingTransitions table{};
    for (unsigned mask = 0; mask < 16; ++mask) {
        for (unsigned rising = 0; rising < 16; ++rising) {
            for (const unsigned start : {kBothSeen, kFallingSeen, kRisingSeen}) {
                unsigned state = start;
                unsigned acting = 0;
                unsigned actingCount = 0;
                for (unsigned bit = 0; bit < 4; ++bit) {
                    if (((mask >> bit) & 1u) == 0) {
                        continue;
                    }
                    const bool rises = ((rising >> bit) & 1u) != 0;
                    if (state == kBothSeen) {
                        acting |= 1u << bit;
                        ++actingCount;
                        state = rises ? kRisingSeen : kFallingSeen;
                    } else if ((state == kRisingSeen) != rises) {
                        state = kBothSeen;
                    }
                }
                const unsigned field = acting | state | (actingCount << kActingCountShift);
                table.words[mask][rising] |= static_cast<std::uint64_t>(field) << start;
            }
        }
    }
    return table;
}

inline constexpr ActingTransitions kActingTransitions = makeActingTransitions();

// For a 4-bit mask, the positions of its set bits, lowest first (the rest 0).
struct BitPositions {
    alignas(16) std::int32_t positions[16][4];
};

constexpr BitPositions makeBitPositions() {
    BitPositions table{};
    for (int mask = 0; mask < 16; ++mask) {
        int slot = 0;
        for (int bit = 0; bit < 4; ++bit) {
            if ((mask >> bit) & 1) {
                table.positions[mask][slot++] = bit;
            }
        }
    }
    return table;
}

alignas(16) inline constexpr BitPositions kBitPositions = makeBitPositions();

}  // namespace noctivox::period_detection
