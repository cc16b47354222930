#pragma once

/* The flat echo-canceller interface: an opaque handle over one acoustic echo
 * canceller at one sample rate, fed 10 ms blocks of 16-bit far-end (render)
 * and near-end (capture) audio. Every function that returns a status returns
 * 0 on success and -1, or the library's own non-zero status, on failure; no
 * function throws. A handle is not safe for concurrent use; different
 * handles are independent. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelbrin_aec kelbrin_aec;

enum {
    KELBRIN_AEC_METRIC_ECHO_RETURN_LOSS = 0x01,
    KELBRIN_AEC_METRIC_ECHO_RETURN_LOSS_ENHANCEMENT = 0x02,
    KELBRIN_AEC_METRIC_RESIDUAL_ECHO_LIKELIHOOD = 0x04,
    KELBRIN_AEC_METRIC_RESIDUAL_ECHO_LIKELIHOOD_RECENT_MAX = 0x08,
    KELBRIN_AEC_METRIC_DIVERGENT_FILTER_FRACTION = 0x10,
    KELBRIN_AEC_METRIC_DELAY_MS = 0x20,
    KELBRIN_AEC_METRIC_DELAY_MEDIAN_MS = 0x40,
    KELBRIN_AEC_METRIC_DELAY_STANDARD_DEVIATION_MS = 0x80,
};

/* The canceller's statistics. A value whose bit is clear in `present` is
 * absent and reads 0. */
typedef struct kelbrin_aec_metrics {
    double echo_return_loss;              /* dB */
    double echo_return_loss_enhancement;  /* dB */
    double residual_echo_likelihood;
    double residual_echo_likelihood_recent_max;
    double divergent_filter_fraction;
    int32_t delay_ms;
    int32_t delay_median_ms;
    int32_t delay_standard_deviation_ms;
    uint32_t present;
} kelbrin_aec_metrics;

/* A new canceller for 16000, 32000 or 48000 Hz; null for any other rate or
 * when it cannot be built. */
kelbrin_aec* kelbrin_aec_create(int32_t sample_rate_hz);
/* Releases the canceller; null is allowed. */
void kelbrin_aec_destroy(kelbrin_aec* handle);
/* Starts the canceller over, keeping its delay and stream formats. */
int kelbrin_aec_reset(kelbrin_aec* handle);
/* 1 or 2 far-end channels; 0 without re-initializing when unchanged. */
int kelbrin_aec_set_render_channels(kelbrin_aec* handle, int32_t channels);
/* The echo path delay, clamped to 0-500 ms. */
int kelbrin_aec_set_stream_delay_ms(kelbrin_aec* handle, int32_t delay_ms);
/* One 10 ms far-end block: frames per block x render channels interleaved samples. */
int kelbrin_aec_process_render(kelbrin_aec* handle, const int16_t* samples, int32_t sample_count);
/* One 10 ms mono near-end block, cancelled in place. */
int kelbrin_aec_process_capture(kelbrin_aec* handle, int16_t* samples, int32_t sample_count);
/* Fills the record with the statistics the canceller reports. */
int kelbrin_aec_get_metrics(kelbrin_aec* handle, kelbrin_aec_metrics* metrics);
/* Frames in one 10 ms block (sample rate / 100); -1 for a null handle. */
int32_t kelbrin_aec_frames_per_block(const kelbrin_aec* handle);
/* The render channel count; -1 for a null handle. */
int32_t kelbrin_aec_render_channels(const kelbrin_aec* handle);
/* The stored (clamped) stream delay; -1 for a null handle. */
int32_t kelbrin_aec_stream_delay_ms(const kelbrin_aec* handle);

#ifdef __cplusplus
}
#endif
