#!/bin/sh
# The layers show in the folders: no file of the library (everything in src/
# but src/programs) includes anything of a program's folder, programs include
# only the public headers, and the library's include path is include/ alone.
set -eu
root=$1
status=0
for file in $(find "$root/src" -name '*.cpp' -o -name '*.hpp' | grep -v "^$root/src/programs/"); do
    folder=$(dirname "$file")
    for header in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file"); do
        if [ -f "$root/include/$header" ] || [ -f "$folder/$header" ]; then continue; fi
        echo "$file: includes \"$header\", which is neither public nor beside it"
        status=1
    done
done
for file in "$root"/src/programs/*.cpp; do
    for header in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file"); do
        [ -f "$root/include/$header" ] && continue
        echo "$file: includes \"$header\", not a public header"
        status=1
    done
done
paths=$(sed -n 's/^target_include_directories(tandrel_core \(.*\))$/\1/p' "$root/CMakeLists.txt")
if [ "$paths" != "PUBLIC include" ]; then
    echo "CMakeLists.txt: tandrel_core's include path is '$paths', not 'PUBLIC include'"
    status=1
fi
[ $status -eq 0 ] && echo "layers: the library reaches into no program's folder"
exit $status
