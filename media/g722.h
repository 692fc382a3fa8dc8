// G.722 at 64 kbit/s: sub-band ADPCM, 16 kHz in, one byte per two samples.
// Written in the fixed-point form of the ITU-T reference (16-bit saturating
// basic operators, the Recommendation's tables), because the file audio a
// participant plays into a call must decode identically at every receiver.
// The media-file player encodes with it; every AudioDec decodes with it.
#pragma once

#include <cstdint>

// Basic operators with the reference's saturation rules.
int16_t g722Add(int16_t a, int16_t b);
int16_t g722Sub(int16_t a, int16_t b);
int16_t g722Negate(int16_t a);
int16_t g722Shl(int16_t a, int n);
int16_t g722Shr(int16_t a, int n);
int16_t g722Mult(int16_t a, int16_t b);
int32_t g722LAdd(int32_t a, int32_t b);
int32_t g722LShr(int32_t a, int n);

// One sub-band's ADPCM state (low band or high band).
struct G722Band {
    int16_t det = 0; // quantiser scale factor
    int16_t nb = 0; // logarithmic scale factor
    int16_t s = 0; // predicted signal
    int16_t sz = 0; // zero-section prediction
    int16_t d[7] = {}; // quantised differences, d[0] newest
    int16_t b[7] = {}; // zero-predictor coefficients (1..6)
    int16_t p[3] = {}; // partial reconstructions
    int16_t r[3] = {}; // reconstructed signals
    int16_t a[3] = {}; // pole-predictor coefficients (1..2)
};

// One stream direction of one owner: the encoder uses the enc* halves and
// the transmit delay line, the decoder the dec* halves and the receive one.
struct G722State {
    G722Band encLow, encHigh;
    G722Band decLow, decHigh;
    int16_t txDelay[24] = {};
    bool txInitialised = false;
    int16_t rxDelay[24] = {};
    bool rxInitialised = false;
};

void g722EncoderReset(G722State *state);
// Writes n / 2 bytes (an odd last sample is ignored); 0 when n < 2.
int g722Encode(const int16_t *samples, uint8_t *out, int n, G722State *state);
void g722DecoderReset(G722State *state);
// Writes 2 x n samples in mode 1 (64 kbit/s, all six low-band bits), the
// only rate the call carries; any other mode writes nothing and returns 0.
int g722Decode(const uint8_t *bytes, int16_t *out, int mode, int n, G722State *state);
