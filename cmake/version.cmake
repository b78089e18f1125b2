# The version a build says it is, made from the release tags of the checkout it was
# built from, so --version, kestrova_build_info and the Debian package name the same
# commit. Release tags are annotated or light tags of the form v<major>.<minor>.<patch>
# (v<version>-<pre-release> for a release candidate).
#
#   tagged commit, clean tree     1.2.0          (v1.3.0-rc1 gives 1.3.0~rc1)
#   5 commits after v1.2.0        1.2.0+5.g1a2b3c4
#   uncommitted changes           1.2.0+5.g1a2b3c4.dirty
#   no release tag reachable      <base>~untagged.<commits>.g1a2b3c4  (sorts before <base>)
#   not a git checkout            <base>+not-from-git
#
# <base> is project()'s version. Every form is a valid Debian upstream version for a
# native package except the last, which never becomes one: a package built outside git
# takes its version from debian/changelog and passes it in as KV_VERSION.
#
# In a CMakeLists: include() this file, then kv_version(<source dir> <base> <out var>).
# As a script: cmake -DKV_SOURCE_DIR=<dir> -DKV_BASE_VERSION=<base> -P cmake/version.cmake
# prints the version.

function(kv_version src base out_var)
  set(${out_var} "${base}+not-from-git" PARENT_SCOPE)
  find_program(KV_GIT git)
  if(NOT KV_GIT)
    return()
  endif()
  # Only the checkout the sources are the top of: a source tarball unpacked inside
  # some other repository must not take that repository's tags.
  execute_process(COMMAND ${KV_GIT} -C "${src}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    return()
  endif()
  file(REAL_PATH "${src}" src_real)
  file(REAL_PATH "${top}" top_real)
  if(NOT src_real STREQUAL top_real)
    return()
  endif()
  execute_process(COMMAND ${KV_GIT} -C "${src}" describe --tags --long --dirty --abbrev=7 --match "v[0-9]*"
                  OUTPUT_VARIABLE described RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND described MATCHES "^v(.+)-([0-9]+)-g([0-9a-f]+)(-dirty)?$")
    set(tag "${CMAKE_MATCH_1}")
    set(count "${CMAKE_MATCH_2}")
    set(hash "${CMAKE_MATCH_3}")
    set(dirty "${CMAKE_MATCH_4}")
    # A pre-release tag (v1.3.0-rc1) becomes 1.3.0~rc1, which sorts before 1.3.0 and
    # keeps the hyphen, which a native Debian version may not hold, out.
    string(REPLACE "-" "~" tag "${tag}")
    if(NOT tag MATCHES "^[0-9][0-9A-Za-z.+~]*$")
      message(WARNING "release tag v${tag} is not a version (digits, letters, . + ~ -): ignored")
      unset(tag)
    endif()
  endif()
  if(DEFINED tag)
    if(count EQUAL 0 AND NOT dirty)
      set(version "${tag}")
    else()
      set(version "${tag}+${count}.g${hash}")
    endif()
  else()
    execute_process(COMMAND ${KV_GIT} -C "${src}" rev-list --count HEAD
                    OUTPUT_VARIABLE count RESULT_VARIABLE rc1 ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${KV_GIT} -C "${src}" rev-parse --short=7 HEAD
                    OUTPUT_VARIABLE hash RESULT_VARIABLE rc2 ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
      return()
    endif()
    # What describe --dirty does: refresh the index's file times, then compare.
    execute_process(COMMAND ${KV_GIT} -C "${src}" update-index -q --refresh OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND ${KV_GIT} -C "${src}" diff-index --quiet HEAD --
                    RESULT_VARIABLE changed OUTPUT_QUIET ERROR_QUIET)
    set(dirty "")
    if(NOT changed EQUAL 0)
      set(dirty "-dirty")
    endif()
    set(version "${base}~untagged.${count}.g${hash}")
  endif()
  if(dirty)
    string(APPEND version ".dirty")
  endif()
  set(${out_var} "${version}" PARENT_SCOPE)
endfunction()

# The files whose change means another commit or tag: a configured tree configures
# itself again when one changes, so its version follows commits without a fresh tree.
# Uncommitted edits made after configuring are not seen until then.
function(kv_version_watch src)
  find_program(KV_GIT git)
  if(NOT KV_GIT)
    return()
  endif()
  execute_process(COMMAND ${KV_GIT} -C "${src}" rev-parse --absolute-git-dir --git-common-dir --symbolic-full-name HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    return()
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  list(LENGTH lines n)
  if(n LESS 2)
    return()
  endif()
  list(GET lines 0 git_dir)
  list(GET lines 1 common_dir)
  if(NOT IS_ABSOLUTE "${common_dir}")
    set(common_dir "${src}/${common_dir}")
  endif()
  set(watched "${git_dir}/HEAD" "${common_dir}/packed-refs" "${common_dir}/refs/tags")
  if(n GREATER 2)
    list(GET lines 2 head_ref)
    list(APPEND watched "${common_dir}/${head_ref}")
  endif()
  foreach(f IN LISTS watched)
    if(EXISTS "${f}")
      set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${f}")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED KV_SOURCE_DIR OR NOT DEFINED KV_BASE_VERSION)
    message(FATAL_ERROR "usage: cmake -DKV_SOURCE_DIR=<dir> -DKV_BASE_VERSION=<base> -P version.cmake")
  endif()
  kv_version("${KV_SOURCE_DIR}" "${KV_BASE_VERSION}" v)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${v}")
endif()
