// The flat echo-canceller interface over WebRTC's audio processing module
// with AEC3. Handles are registry keys, not addresses: a key is never given
// out twice, so a call with a destroyed (or made-up) handle finds nothing
// and returns -1 instead of touching freed memory. A call holds the
// canceller while it runs, so a destroy racing it cannot free the canceller
// under it.

#include "aec_bridge/kelbrin_aec.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"

namespace {

constexpr int kFailure = -1;
constexpr int32_t kMaximumStreamDelayMs = 500;

struct Canceller {
    int32_t framesPerBlock = 0;
    int32_t streamDelayMs = 0;
    rtc::scoped_refptr<webrtc::AudioProcessing> module;
    webrtc::StreamConfig captureConfig;
    webrtc::StreamConfig renderConfig;
    // ProcessReverseStream writes its output here; the far end is only analysed.
    std::unique_ptr<int16_t[]> renderScratch;
};

// The suppressor of the default AEC3 configuration masks too eagerly for
// speech played out of loudspeakers into a laptop microphone; these nine
// thresholds are raised, everything else keeps the library's defaults.
webrtc::EchoCanceller3Config cancellerConfig() {
    webrtc::EchoCanceller3Config config;
    auto& suppressor = config.suppressor;
    suppressor.normal_tuning.mask_lf.enr_transparent = 15.0f;
    suppressor.normal_tuning.mask_lf.enr_suppress = 15.1f;
    suppressor.normal_tuning.mask_hf.enr_transparent = 15.0f;
    suppressor.normal_tuning.mask_hf.enr_suppress = 15.1f;
    suppressor.nearend_tuning.mask_lf.enr_transparent = 1.29f;
    suppressor.nearend_tuning.mask_lf.enr_suppress = 1.3f;
    suppressor.nearend_tuning.mask_hf.enr_transparent = 1.09f;
    suppressor.nearend_tuning.mask_hf.enr_suppress = 1.1f;
    suppressor.dominant_nearend_detection.enr_threshold = 0.75f;
    return config;
}

rtc::scoped_refptr<webrtc::AudioProcessing> createAudioProcessing() {
    // The library's own log lines would go to standard error; the canceller logs nothing.
    static std::once_flag quiet;
    std::call_once(quiet, [] { rtc::LogMessage::LogToDebug(rtc::LS_NONE); });
    webrtc::AudioProcessingBuilder builder;
    builder.SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(cancellerConfig()));
    return builder.Create();
}

webrtc::AudioProcessing::Config moduleConfig() {
    webrtc::AudioProcessing::Config config;
    config.pipeline.multi_channel_render = true;
    config.echo_canceller.enabled = true;
    config.echo_canceller.mobile_mode = false;
    config.high_pass_filter.enabled = false;
    config.noise_suppression.enabled = false;
    config.gain_controller1.enabled = false;
    config.gain_controller2.enabled = false;
    return config;
}

// Handles name a slot of a table and the slot's generation. A call holds
// the slot (a count in the slot's state word, raised only while the slot is
// live and of the handle's generation) for as long as it uses the canceller;
// destroying ends the slot's life, and whoever lets the last hold go, the
// destroy or a call still running, releases the canceller. A call takes no
// lock and copies no reference; creating and destroying take the table's
// lock to hand slots out and back. A slot's generation only ever rises, and
// a slot whose generations are used up is retired, so a key is never given
// out twice.
class Registry {
    static constexpr uint64_t kLiveBit = uint64_t{1} << 32;
    static constexpr uint64_t kHoldMask = kLiveBit - 1;
    static constexpr int kGenerationShift = 33;
    static constexpr uint64_t kLastGeneration = (uint64_t{1} << 31) - 1;
    static constexpr size_t kSlotsPerChunk = 1024;
    static constexpr size_t kChunkCount = 64;
    static constexpr int kIndexBits = 20;  // room for kSlotsPerChunk * kChunkCount + 1
    static constexpr int kKeyShift = 4;    // keys keep their low bits clear

    struct Slot {
        std::atomic<uint64_t> state{uint64_t{1} << kGenerationShift};  // generation | live | holds
        Canceller* canceller = nullptr;
        size_t index = 0;
    };

    static uint64_t generationOf(uint64_t state) { return state >> kGenerationShift; }

public:
    // A call's hold on a live canceller.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(Slot* slot) : slot_(slot) {}
        Hold(Hold&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
        Hold& operator=(Hold&&) = delete;
        ~Hold() {
            if (slot_) Registry::release(*slot_);
        }
        Canceller* operator->() const { return slot_->canceller; }
        explicit operator bool() const { return slot_ != nullptr; }

    private:
        Slot* slot_ = nullptr;
    };

    kelbrin_aec* insert(std::unique_ptr<Canceller> canceller) {
        std::lock_guard lock(mutex_);
        Slot* slot = freeSlot();
        if (!slot) {
            return nullptr;
        }
        const uint64_t generation = generationOf(slot->state.load(std::memory_order_relaxed));
        slot->canceller = canceller.release();
        slot->state.store((generation << kGenerationShift) | kLiveBit, std::memory_order_release);
        const uint64_t key = ((generation << kIndexBits) | (slot->index + 1)) << kKeyShift;
        return reinterpret_cast<kelbrin_aec*>(static_cast<uintptr_t>(key));
    }

    Hold find(const kelbrin_aec* handle) const {
        Slot* slot = slotOf(handle);
        if (!slot) {
            return Hold();
        }
        const uint64_t generation = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)) >> (kKeyShift + kIndexBits);
        uint64_t state = slot->state.load(std::memory_order_acquire);
        while (generationOf(state) == generation && (state & kLiveBit) != 0 && (state & kHoldMask) != kHoldMask) {
            if (slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                return Hold(slot);
            }
        }
        return Hold();
    }

    void erase(const kelbrin_aec* handle) {
        Slot* slot = slotOf(handle);
        if (!slot) {
            return;
        }
        const uint64_t generation = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)) >> (kKeyShift + kIndexBits);
        uint64_t state = slot->state.load(std::memory_order_acquire);
        while (generationOf(state) == generation && (state & kLiveBit) != 0) {
            if (slot->state.compare_exchange_weak(state, state & ~kLiveBit, std::memory_order_acq_rel,
                                                  std::memory_order_acquire)) {
                if ((state & kHoldMask) == 0) {
                    instance().retire(*slot, generation);
                }
                return;
            }
        }
    }

    static Registry& instance() {
        static Registry* registry = new Registry();  // never destroyed: usable until exit
        return *registry;
    }

private:
    static void release(Slot& slot) {
        const uint64_t state = slot.state.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if ((state & kHoldMask) == 0 && (state & kLiveBit) == 0) {
            instance().retire(slot, generationOf(state));
        }
    }

    // The last hold of a destroyed canceller is gone: free it and hand the
    // slot back under its next generation.
    void retire(Slot& slot, uint64_t generation) {
        delete slot.canceller;
        slot.canceller = nullptr;
        std::lock_guard lock(mutex_);
        slot.state.store((generation + 1) << kGenerationShift, std::memory_order_release);
        if (generation + 1 <= kLastGeneration) {
            free_.push_back(&slot);
        }
    }

    Slot* slotOf(const kelbrin_aec* handle) const {
        const auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
        const uint64_t numbered = (key >> kKeyShift) & ((uint64_t{1} << kIndexBits) - 1);
        if ((key & ((uint64_t{1} << kKeyShift) - 1)) != 0 || numbered == 0) {
            return nullptr;
        }
        const size_t index = static_cast<size_t>(numbered - 1);
        if (index >= kSlotsPerChunk * kChunkCount) {
            return nullptr;
        }
        Slot* chunk = chunks_[index / kSlotsPerChunk].load(std::memory_order_acquire);
        return chunk ? &chunk[index % kSlotsPerChunk] : nullptr;
    }

    // Under the lock.
    Slot* freeSlot() {
        if (!free_.empty()) {
            Slot* slot = free_.back();
            free_.pop_back();
            return slot;
        }
        if (used_ == kSlotsPerChunk * kChunkCount) {
            return nullptr;
        }
        const size_t chunkIndex = used_ / kSlotsPerChunk;
        Slot* chunk = chunks_[chunkIndex].load(std::memory_order_relaxed);
        if (!chunk) {
            chunk = new Slot[kSlotsPerChunk];
            for (size_t i = 0; i < kSlotsPerChunk; ++i) chunk[i].index = chunkIndex * kSlotsPerChunk + i;
            chunks_[chunkIndex].store(chunk, std::memory_order_release);
        }
        return &chunk[used_++ % kSlotsPerChunk];
    }

    std::mutex mutex_;
    std::array<std::atomic<Slot*>, kChunkCount> chunks_{};
    size_t used_ = 0;
    std::vector<Slot*> free_;
};

// A usable canceller: registered and with its module.
Registry::Hold usable(const kelbrin_aec* handle) {
    Registry::Hold canceller = Registry::instance().find(handle);
    if (!canceller || !canceller->module) {
        return Registry::Hold();
    }
    return canceller;
}

template <typename Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return kFailure;
    }
}

}  // namespace

extern "C" {

kelbrin_aec* kelbrin_aec_create(int32_t sample_rate_hz) {
    if (sample_rate_hz != 16000 && sample_rate_hz != 32000 && sample_rate_hz != 48000) {
        return nullptr;
    }
    try {
        auto canceller = std::unique_ptr<Canceller>(new (std::nothrow) Canceller());
        if (!canceller) {
            return nullptr;
        }
        canceller->framesPerBlock = sample_rate_hz / 100;
        canceller->streamDelayMs = 0;
        canceller->module = createAudioProcessing();
        canceller->captureConfig = webrtc::StreamConfig(sample_rate_hz, 1);
        canceller->renderConfig = webrtc::StreamConfig(sample_rate_hz, 1);
        canceller->renderScratch.reset(new (std::nothrow) int16_t[static_cast<size_t>(canceller->framesPerBlock) * 2]);
        if (!canceller->module || !canceller->renderScratch) {
            return nullptr;
        }
        canceller->module->ApplyConfig(moduleConfig());
        return Registry::instance().insert(std::move(canceller));
    } catch (...) {
        return nullptr;
    }
}

void kelbrin_aec_destroy(kelbrin_aec* handle) {
    try {
        // The last reference, here or in a call still running, releases the module.
        Registry::instance().erase(handle);
    } catch (...) {
    }
}

int kelbrin_aec_reset(kelbrin_aec* handle) {
    return guarded([&] {
        auto canceller = usable(handle);
        if (!canceller) {
            return kFailure;
        }
        return canceller->module->Initialize();
    });
}

int kelbrin_aec_set_render_channels(kelbrin_aec* handle, int32_t channels) {
    return guarded([&] {
        auto canceller = usable(handle);
        if (!canceller || (channels != 1 && channels != 2)) {
            return kFailure;
        }
        if (static_cast<int32_t>(canceller->renderConfig.num_channels()) == channels) {
            return 0;
        }
        canceller->renderConfig = webrtc::StreamConfig(canceller->captureConfig.sample_rate_hz(), static_cast<size_t>(channels));
        webrtc::ProcessingConfig processing;
        processing.input_stream() = canceller->captureConfig;
        processing.output_stream() = canceller->captureConfig;
        processing.reverse_input_stream() = canceller->renderConfig;
        processing.reverse_output_stream() = canceller->renderConfig;
        return canceller->module->Initialize(processing);
    });
}

int kelbrin_aec_set_stream_delay_ms(kelbrin_aec* handle, int32_t delay_ms) {
    return guarded([&] {
        auto canceller = usable(handle);
        if (!canceller) {
            return kFailure;
        }
        int32_t clamped = delay_ms < 0 ? 0 : (delay_ms > kMaximumStreamDelayMs ? kMaximumStreamDelayMs : delay_ms);
        canceller->streamDelayMs = clamped;
        return canceller->module->set_stream_delay_ms(clamped);
    });
}

int kelbrin_aec_process_render(kelbrin_aec* handle, const int16_t* samples, int32_t sample_count) {
    return guarded([&] {
        auto canceller = usable(handle);
        if (!canceller || samples == nullptr) {
            return kFailure;
        }
        auto expected = static_cast<int64_t>(canceller->framesPerBlock) * static_cast<int64_t>(canceller->renderConfig.num_channels());
        if (sample_count != expected) {
            return kFailure;
        }
        return canceller->module->ProcessReverseStream(samples, canceller->renderConfig, canceller->renderConfig,
                                                       canceller->renderScratch.get());
    });
}

int kelbrin_aec_process_capture(kelbrin_aec* handle, int16_t* samples, int32_t sample_count) {
    return guarded([&] {
        auto canceller = usable(handle);
        if (!canceller || samples == nullptr || sample_count != canceller->framesPerBlock) {
            return kFailure;
        }
        if (canceller->module->set_stream_delay_ms(canceller->streamDelayMs) != 0) {
            return kFailure;
        }
        return canceller->module->ProcessStream(samples, canceller->captureConfig, canceller->captureConfig, samples);
    });
}

int kelbrin_aec_get_metrics(kelbrin_aec* handle, kelbrin_aec_metrics* metrics) {
    return guarded([&] {
        auto canceller = usable(handle);
        if (!canceller || metrics == nullptr) {
            return kFailure;
        }
        std::memset(metrics, 0, sizeof(*metrics));
        const webrtc::AudioProcessingStats stats = canceller->module->GetStatistics(true);
        if (stats.echo_return_loss) {
            metrics->echo_return_loss = *stats.echo_return_loss;
            metrics->present |= KELBRIN_AEC_METRIC_ECHO_RETURN_LOSS;
        }
        if (stats.echo_return_loss_enhancement) {
            metrics->echo_return_loss_enhancement = *stats.echo_return_loss_enhancement;
            metrics->present |= KELBRIN_AEC_METRIC_ECHO_RETURN_LOSS_ENHANCEMENT;
        }
        if (stats.residual_echo_likelihood) {
            metrics->residual_echo_likelihood = *stats.residual_echo_likelihood;
            metrics->present |= KELBRIN_AEC_METRIC_RESIDUAL_ECHO_LIKELIHOOD;
        }
        if (stats.residual_echo_likelihood_recent_max) {
            metrics->residual_echo_likelihood_recent_max = *stats.residual_echo_likelihood_recent_max;
            metrics->present |= KELBRIN_AEC_METRIC_RESIDUAL_ECHO_LIKELIHOOD_RECENT_MAX;
        }
        if (stats.divergent_filter_fraction) {
            metrics->divergent_filter_fraction = *stats.divergent_filter_fraction;
            metrics->present |= KELBRIN_AEC_METRIC_DIVERGENT_FILTER_FRACTION;
        }
        if (stats.delay_ms) {
            metrics->delay_ms = *stats.delay_ms;
            metrics->present |= KELBRIN_AEC_METRIC_DELAY_MS;
        }
        if (stats.delay_median_ms) {
            metrics->delay_median_ms = *stats.delay_median_ms;
            metrics->present |= KELBRIN_AEC_METRIC_DELAY_MEDIAN_MS;
        }
        if (stats.delay_standard_deviation_ms) {
            metrics->delay_standard_deviation_ms = *stats.delay_standard_deviation_ms;
            metrics->present |= KELBRIN_AEC_METRIC_DELAY_STANDARD_DEVIATION_MS;
        }
        return 0;
    });
}

int32_t kelbrin_aec_frames_per_block(const kelbrin_aec* handle) {
    return guarded([&] {
        auto canceller = usable(handle);
        return canceller ? canceller->framesPerBlock : kFailure;
    });
}

int32_t kelbrin_aec_render_channels(const kelbrin_aec* handle) {
    return guarded([&] {
        auto canceller = usable(handle);
        return canceller ? static_cast<int32_t>(canceller->renderConfig.num_channels()) : kFailure;
    });
}

int32_t kelbrin_aec_stream_delay_ms(const kelbrin_aec* handle) {
    return guarded([&] {
        auto canceller = usable(handle);
        return canceller ? canceller->streamDelayMs : kFailure;
    });
}

}  // extern "C"
