// Kernel module "tensorops": tensor-operation kernels (compiled as a unit of its own).
// Kernel source for the CPU compute device, compiled as C++ (see
// Infrastructure/Compute/KernelSource.hpp for how a kernel is written and registered).
