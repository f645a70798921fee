// Statistics of non-coherent detection of a signal in complex Gaussian noise:
// the false-alarm threshold for M integrated looks, the detection probability
// at a per-sample amplitude SNR, and the number of looks a target needs.
// Pure double-precision functions without state.
#pragma once
#include <cstdint>

namespace vx {

// Regularised upper incomplete gamma function Q(a, x) = Gamma(a, x) / Gamma(a),
// a > 0, x >= 0 (x <= 0 gives 1).
double det_gamma_q(double a, double x);

// Generalised Marcum Q function Q_M(alpha, beta) of integer order M >= 1.
double det_marcum_q(uint64_t m, double alpha, double beta);

// Envelope threshold of one look: sqrt(-2 ln pfa).
double det_threshold_one(double pfa);

// Envelope threshold T of M looks: Q_M(0, T) = pfa.
double det_threshold(double pfa, uint64_t m);

// Probability that M looks of n samples at amplitude SNR `snr` cross T:
// Q_M(snr * sqrt(2 M n), T).
double det_pd(double snr, uint64_t n, uint64_t m, double threshold);

// Smallest M in 1 .. limit whose detection probability at its own threshold
// reaches pd, or -1 when even M = limit does not (or limit is 0).
int64_t det_n_noncoh(double snr, uint64_t n, double pd, double pfa, uint64_t limit);

}  // namespace vx
