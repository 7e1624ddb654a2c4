// Kernel module "prefill": prefill block kernels.
// Kernel source for the CPU compute device, compiled as C++ (see
// Infrastructure/Compute/KernelSource.hpp for how a kernel is written and registered).
// The ten main modules form one unit in a fixed order, so this one may use what earlier ones declare.

// ---- Chunk attention, embedding, norms, projections, epilogues and the logit head ----
// (block kernels go here)

// end of the block kernels

// ---- Chunk router, token-expert pairs and the routed-expert tiles ----
// (routed-path kernels go here)

// end of the routed path
