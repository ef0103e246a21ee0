# qelt_module(NAME DIRS dir... DEPS dep...)
# Builds qelt_NAME from every .cpp in the listed source folders (not recursive).
function(qelt_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS M_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stub_${name}.cpp)
    file(WRITE ${stub} "// empty module\n")
    set(srcs ${stub})
  endif()
  add_library(qelt_${name} STATIC ${srcs})
  target_include_directories(qelt_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qelt_${name} PUBLIC ${M_DEPS})
endfunction()

# qelt_test_support(): the shared helpers in tests/support (stand-in servers, child processes),
# compiled once as qelt_testsupport and linked by every test area.
function(qelt_test_support)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  add_library(qelt_testsupport STATIC ${support})
  target_include_directories(qelt_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  # The stand-ins serve HTTP (httplib), speak JSON and make TLS certificates (OpenSSL).
  target_link_libraries(qelt_testsupport PUBLIC
    PkgConfig::HTTPLIB nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(qelt_testsupport PRIVATE
    QELT_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QELT_BINARY="$<TARGET_FILE:qelt>")
endfunction()

# qelt_test_area(AREA LABEL label TIMEOUT seconds DEPS lib...): one GoogleTest binary test_AREA
# from tests/AREA/*.cpp, linked with qelt_testsupport, registered as one CTest test with that
# label (fast: in-process; e2e: runs the built qelt; `ctest -L fast`) and time-out.
function(qelt_test_area area)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "DEPS" ${ARGN})
  if(NOT T_LABEL OR NOT T_TIMEOUT)
    message(FATAL_ERROR "qelt_test_area(${area}): LABEL and TIMEOUT are required")
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${area} ${srcs})
  target_include_directories(test_${area} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${area} PRIVATE ${T_DEPS} qelt_testsupport GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_${area} PRIVATE
    QELT_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QELT_BINARY="$<TARGET_FILE:qelt>")
  add_dependencies(test_${area} qelt)
  add_test(NAME ${area} COMMAND test_${area})
  set_tests_properties(${area} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
