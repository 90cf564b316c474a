# Helpers shared by every folder's CMakeLists.txt.

# tnvk_test(NAME SOURCES file... LIBS lib... [LABELS label...] [TIMEOUT seconds])
# A GoogleTest binary registered with CTest case by case.
function(tnvk_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT TNVK_TESTS OR TNVK_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Tests find the sources (fixtures, the stand-in host) and the built binaries here.
  target_compile_definitions(${name} PRIVATE TNVK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             TNVK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# tnvk_fuzz(NAME SOURCES file... LIBS lib...)
# A libFuzzer target, built only in the fuzz build; CTest runs a short smoke pass of it.
function(tnvk_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TNVK_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TNVK_FUZZ_TARGETS ${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME ${name}
    COMMAND sh -c "rm -rf '${work}' && mkdir -p '${work}' && if [ -d '${corpus}' ]; then cp -r '${corpus}'/. '${work}'/; fi && exec '$<TARGET_FILE:${name}>' -max_total_time=\${TNVK_FUZZ_SECONDS:-10} -rss_limit_mb=2048 -print_final_stats=0 '${work}'")
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
endfunction()

# tnvk_embed(OUT_CPP SYMBOL file...)
# Writes a C++ source that holds the files' bytes, so the executable carries them.
# The generated source defines `const tnvk::EmbeddedFile SYMBOL[]` and `SYMBOL_count`.
function(tnvk_embed out_cpp symbol)
  set(files ${ARGN})
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_cpp} -DSYMBOL=${symbol} "-DFILES=${files}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${symbol}"
    VERBATIM)
endfunction()
