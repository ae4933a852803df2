#!/usr/bin/env bash
# The module stands alone: a file under module/ includes other files of the
# module, spelled from the project root ("module/writer/primitives.h"), and
# C++ standard library headers (<cstring>), nothing else: no header of the
# host kit, the container reader or the tools, no third-party or system
# header, no C header in its <name.h> form. Prints each offending include as
# FILE:LINE and fails when there is one.
#
#   check_includes.sh PROJECT_ROOT
set -euo pipefail
root=${1:?usage: check_includes.sh PROJECT_ROOT}
cd "$root"

standard=" algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
  condition_variable coroutine deque exception execution filesystem format forward_list fstream functional future
  initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map memory memory_resource
  mutex new numbers numeric optional ostream queue random ranges ratio regex scoped_allocator semaphore set
  shared_mutex source_location span sstream stack stdexcept stop_token streambuf string string_view strstream
  syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set utility valarray
  variant vector version
  cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg cstddef cstdint cstdio
  cstdlib cstring ctime cuchar cwchar cwctype "
standard=$(echo $standard)
standard=" $standard "

if [ ! -d module ]; then
  echo "$root: no module/ folder to check"
  exit 1
fi

bad=0
report() {
  echo "$1: $2"
  bad=1
}
quoted='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)"'
angle='^[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>]*)>'
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  if [[ $text =~ $quoted ]]; then
    name=${BASH_REMATCH[1]}
    if [[ $name != module/* || /$name/ == */../* || /$name/ == */./* || ! -f $name ]]; then
      report "$file:$line" "\"$name\" is not a file under module/ named from the project root"
    fi
  elif [[ $text =~ $angle ]]; then
    name=${BASH_REMATCH[1]}
    if [[ $standard != *" $name "* ]]; then
      report "$file:$line" "<$name> is not a C++ standard library header"
    fi
  else
    report "$file:$line" "not a plain quoted or angle include: $text"
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include' module | sort -t: -k1,1 -k2,2n)
exit $bad
