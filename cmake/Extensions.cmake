# Build rules beyond the generic targets: the engine's kernel source bundle.
#
# The kernel source modules (Sources/MorvaEngine/Metal/<Subdir>/<module>.metal) are C++ for the CPU
# compute device. They are compiled into MorvaEngine as two units (see cmake/KernelBundle.cmake),
# each with the digest of its source text, and copied into MorvaEngine_MorvaEngine.bundle in the
# build folder: beside the programs built there, and the fixed fallback path compiled into the
# engine for programs run from elsewhere.

set(MORVA_BUNDLE_DIR "${CMAKE_BINARY_DIR}/MorvaEngine_MorvaEngine.bundle")
set(morva_kernel_gen "${CMAKE_BINARY_DIR}/generated/KernelUnits")
file(GLOB_RECURSE morva_kernel_modules CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/Sources/MorvaEngine/Metal/*.metal")

add_custom_command(
  OUTPUT "${morva_kernel_gen}/bundle.stamp"
  BYPRODUCTS "${morva_kernel_gen}/KernelUnitMain.cpp" "${morva_kernel_gen}/KernelUnitTensorOps.cpp"
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}/Sources/MorvaEngine"
          "-DBUNDLE_DIR=${MORVA_BUNDLE_DIR}" "-DOUTPUT_DIR=${morva_kernel_gen}"
          -P "${CMAKE_SOURCE_DIR}/cmake/KernelBundle.cmake"
  DEPENDS "${CMAKE_SOURCE_DIR}/cmake/KernelBundle.cmake" ${morva_kernel_modules}
  COMMENT "Kernel source bundle"
  VERBATIM)
add_custom_target(MorvaKernelBundle DEPENDS "${morva_kernel_gen}/bundle.stamp")

target_sources(MorvaEngine PRIVATE "${morva_kernel_gen}/KernelUnitMain.cpp" "${morva_kernel_gen}/KernelUnitTensorOps.cpp")
add_dependencies(MorvaEngine MorvaKernelBundle)
target_compile_definitions(MorvaEngine PRIVATE MORVA_BUNDLE_FALLBACK_DIR="${MORVA_BUNDLE_DIR}")
