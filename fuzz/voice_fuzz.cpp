// Any samples, block shapes and setting values through the voice path, with speakers leaving
// between blocks: no crash, and no leveler state ever holds a number that is not finite.
#include "admission.h"
#include "host.h"
#include "host_table.h"
#include "settings.h"
#include "sound_state.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The host table's lambdas capture nothing, since they must convert to plain function pointers, so
// they reach the run's input through this. It points at a local of the current run.
FuzzedDataProvider* input = nullptr;

// Every bit pattern can come out, NaN and the infinities included.
float anyFloat(FuzzedDataProvider& in) {
    const uint32_t bits = in.ConsumeIntegral<uint32_t>();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

TS3Functions hostTable() {
    TS3Functions f = quietHostTable();
    // Fails, or answers -1 to 2, so the commander question also meets numbers other than 0 and 1.
    f.getClientVariableAsInt = [](uint64, anyID, size_t, int* v) -> unsigned int {
        if (input->ConsumeBool()) return 1;
        *v = input->ConsumeIntegralInRange<int>(-1, 2);
        return 0;
    };
    f.getClientVariableAsString = [](uint64, anyID id, size_t, char** out) -> unsigned int {
        if (input->ConsumeBool()) return 1;
        // The draw lets any ID get any of the four: ID 3 with a draw of 2 gives 5 % 4 = 1, "a".
        // One client can so come back as someone else, and "a" and "c=d" meet the values
        // remembered below.
        const char* uids[] = {"", "a", "b\r", "c=d"};
        const char* uid = uids[(id + input->ConsumeIntegralInRange<int>(0, 3)) % 4];
        *out = hostString(uid);
        return *out ? 0 : 1;
    };
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    input = &in;
    Host host;
    host.functions = hostTable();
    Store store;
    {
        const ChangeGuard guard(store);
        store.persistentLimiterDBs["a"] = anyFloat(in);
        store.persistentNormLevelDBs["c=d"] = anyFloat(in);
        store.persistentNormEnableOverrides["a"] = in.ConsumeBool();
        if (in.ConsumeBool()) store.persistentIgnored.insert("c=d");
        store.rememberedChanged();
    }
    std::vector<short> block;
    while (in.remaining_bytes() > 0) {
        // Four IDs on two connections make only eight speakers, so the same ones are met, dropped
        // and met again.
        const anyID id = in.ConsumeIntegralInRange<anyID>(0, 3);
        const Speaker who{in.ConsumeIntegralInRange<uint64>(1, 2), id};
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: {
            const ChangeGuard guard(store);
            store.limiterDB = anyFloat(in);
            store.normLevelDB = anyFloat(in);
            store.globalNormalize = in.ConsumeBool();
            store.evenLoudness = in.ConsumeBool();
            break;
        }
        case 1: {
            const StoreGuard guard(store);
            const SavedStateRead reading(store, store.storeHeld());
            SpeakerRecord& r = store.unnamedSpeaker(who);
            // Set in the record itself, past the remembered tables; admit rereads choices only for
            // a speaker with a non-empty uid.
            r.choices.ceilingDB = anyFloat(in);
            r.choices.boostDB = anyFloat(in);
            if (in.ConsumeBool()) store.restartLeveler(r);
            break;
        }
        case 2:  // the client left the server, or our connection ended
            if (in.ConsumeBool()) store.forgetSpeakers(who.connection, id);
            else store.forgetSpeakers(who.connection);
            break;
        // Draws 3 and 4 both land here.
        default: {
            const int frames = in.ConsumeIntegralInRange<int>(-4, 1200);
            const int channels = in.ConsumeIntegralInRange<int>(-1, 2);
            // A shape blockFits refuses still gets four real samples, so the counts cause the
            // refusal, not a null pointer.
            block.assign(frames > 0 && channels > 0 ? frames * channels : 4, 0);
            const int16_t level = in.ConsumeIntegral<int16_t>();
            // Each sample draws its sign; once the input runs out, the draws are false and the
            // rest are -level.
            for (auto& v : block) v = in.ConsumeBool() ? level : static_cast<int16_t>(-level);
            levelVoiceBlock(host, store, who.connection, id, block.data(), frames, channels);
            break;
        }
        }
        // The cases' guards have ended by here. The store comes first, then each busy lock, the
        // order levelVoiceBlock takes them in.
        const StoreGuard guard(store);
        for (auto& [speaker, r] : store.speakers) {
            const Lock idle(r.leveler.busy);
            // Both states are checked, as evenLoudness can switch between blocks.
            if (!stateIsSound(r.leveler.state) || !stateIsSound(r.leveler.even)) std::abort();
        }
    }
    return 0;
}
