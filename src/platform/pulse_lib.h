// libpulse, loaded on first use with dlopen: the program never links it, so its start
// and idle memory do not depend on it, and a machine without it still starts.
//
// The table holds one pointer per libpulse function the program calls, named as the
// function; the declarations come from libpulse's own headers. Loading happens once per
// process (later calls return the same table or the same failure); the library stays
// loaded until the process ends.
#pragma once

#include <pulse/pulseaudio.h>

#include "util/result.h"

namespace th::platform {

// The libpulse functions the program uses.
// clang-format off
#define TH_PULSE_FUNCTIONS(X) \
  X(pa_mainloop_new) \
  X(pa_mainloop_free) \
  X(pa_mainloop_get_api) \
  X(pa_mainloop_prepare) \
  X(pa_mainloop_poll) \
  X(pa_mainloop_dispatch) \
  X(pa_context_new) \
  X(pa_context_connect) \
  X(pa_context_disconnect) \
  X(pa_context_unref) \
  X(pa_context_get_state) \
  X(pa_context_set_state_callback) \
  X(pa_context_errno) \
  X(pa_context_get_server_info) \
  X(pa_context_get_sink_info_list) \
  X(pa_context_get_sink_info_by_name) \
  X(pa_context_get_sink_info_by_index) \
  X(pa_context_get_source_info_by_name) \
  X(pa_context_get_sink_input_info_list) \
  X(pa_context_get_sink_input_info) \
  X(pa_context_set_subscribe_callback) \
  X(pa_context_subscribe) \
  X(pa_operation_get_state) \
  X(pa_operation_cancel) \
  X(pa_operation_unref) \
  X(pa_stream_new) \
  X(pa_stream_unref) \
  X(pa_stream_set_monitor_stream) \
  X(pa_stream_connect_record) \
  X(pa_stream_disconnect) \
  X(pa_stream_get_state) \
  X(pa_stream_set_state_callback) \
  X(pa_stream_set_read_callback) \
  X(pa_stream_set_overflow_callback) \
  X(pa_stream_peek) \
  X(pa_stream_drop) \
  X(pa_stream_get_buffer_attr) \
  X(pa_proplist_gets) \
  X(pa_strerror) \
  X(pa_channel_map_init_auto) \
  X(pa_sample_spec_valid) \
  X(pa_sample_format_to_string)
// clang-format on

struct PulseLib {
#define TH_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
  TH_PULSE_FUNCTIONS(TH_PULSE_MEMBER)
#undef TH_PULSE_MEMBER
};

// The table, loading libpulse.so.0 on the first call. Fails when the library or one of
// its functions is missing.
Result<const PulseLib*> LoadPulse();

// The table when libpulse was loaded already, else nullptr; never loads it.
const PulseLib* LoadedPulse();

}  // namespace th::platform
