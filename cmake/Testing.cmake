# lumvale_add_tests(SUITES name... LIBS lib... [COST n]): one test executable per
# <name>.cpp in the calling folder, named <folder>_<name>, linked with the
# given libraries, the shared test support and the development key set.
# COST: ctest starts tests of a higher cost first (long suites then do not
# run alone at the end of a parallel run that has no timings yet).
function(lumvale_add_tests)
  cmake_parse_arguments(ARG "" "COST" "SUITES;LIBS" ${ARGN})
  if(NOT DEFINED ARG_COST)
    set(ARG_COST 0)
  endif()
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  foreach(name ${ARG_SUITES})
    set(target "${folder}_${name}")
    add_executable(${target} "${name}.cpp")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(TARGET lumvale_test_support)
      target_link_libraries(${target} PRIVATE lumvale_test_support)
    endif()
    lumvale_use_dev_key_set(${target})
    target_compile_definitions(${target} PRIVATE
      LUMVALE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LUMVALE_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 COST ${ARG_COST})
  endforeach()
endfunction()

# The test programs sign their releases with the development key, whatever
# key set the build carries (see BuildSettings.cmake).
function(lumvale_use_dev_key_set target)
  if(TARGET lumvale_dev_key_set)
    target_link_libraries(${target} PRIVATE lumvale_dev_key_set)
  endif()
endfunction()
