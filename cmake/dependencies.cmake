# The libraries the machine links, each behind one target of the build (tw_dep_*). A target whose
# property TW_STATIC_LINK is true links their static archives instead of the shared libraries:
# the developer driver does, since a run is one short process and a static program starts without
# the dynamic loader's work (mapping a dozen libraries and resolving their symbols costs more than
# booting the machine). Everything else, the extension module among them, links the shared ones.

find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmp)
find_package(fmt REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS context)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
find_library(TW_UTF8PROC_SHARED NAMES utf8proc REQUIRED)

# The formatting library ships no static archive: its compiled part, built here from its own
# implementation header, serves the static targets.
add_library(tw_fmt_static STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_static.cpp)

set(tw_static_link "$<BOOL:$<TARGET_PROPERTY:TW_STATIC_LINK>>")

# tw_dependency(NAME SHARED STATIC_ARCHIVE): the target tw_dep_NAME. With no static archive on
# this machine, static targets link the shared library too (TW_STATIC_DRIVER then stays off).
set(TW_STATIC_ARCHIVES_FOUND ON)
function(tw_dependency name shared archive_name)
  find_library(TW_STATIC_${name} NAMES ${archive_name})
  add_library(tw_dep_${name} INTERFACE)
  if(TW_STATIC_${name})
    target_link_libraries(tw_dep_${name} INTERFACE "$<IF:${tw_static_link},${TW_STATIC_${name}},${shared}>")
  else()
    target_link_libraries(tw_dep_${name} INTERFACE ${shared})
    set(TW_STATIC_ARCHIVES_FOUND OFF PARENT_SCOPE)
  endif()
endfunction()

tw_dependency(gmp PkgConfig::GMP libgmp.a)
tw_dependency(pcre2 PkgConfig::PCRE2 libpcre2-8.a)
tw_dependency(re2 PkgConfig::RE2 libre2.a)
tw_dependency(boost_context Boost::context libboost_context.a)
tw_dependency(crypto OpenSSL::Crypto libcrypto.a)
tw_dependency(zlib ZLIB::ZLIB libz.a)
tw_dependency(utf8proc ${TW_UTF8PROC_SHARED} libutf8proc.a)
# Static targets still compile against the same headers, with the same definitions.
target_include_directories(tw_dep_gmp SYSTEM INTERFACE ${GMP_INCLUDE_DIRS})
target_include_directories(tw_dep_pcre2 SYSTEM INTERFACE ${PCRE2_INCLUDE_DIRS})
target_include_directories(tw_dep_re2 SYSTEM INTERFACE ${RE2_INCLUDE_DIRS})
add_library(tw_dep_fmt INTERFACE)
target_link_libraries(tw_dep_fmt INTERFACE "$<IF:${tw_static_link},tw_fmt_static,fmt::fmt>")
target_compile_definitions(tw_fmt_static PUBLIC FMT_SHARED)
