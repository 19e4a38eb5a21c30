#!/bin/sh
# The layers of docs/HACKING.md hold: the order written there once (its
# ```layers block, the highest layer first) is the only one this checks.
# Every folder of src/ and include/tandrel/ (and python/) is in the order; a
# file includes public headers of its own layer or a lower one
# ("tandrel/<folder>/<name>.hpp"), or a private header beside it; no include
# names a path with "..". Public headers live in a folder named after the
# src/ folder that defines them. The library's include path is include/ alone.
# Then the same check runs over a copy of the tree with one fault of each
# kind planted, and must report every one.
set -eu
root=$1

# The order as "folder rank" lines, rank 1 the lowest.
layer_ranks() {
    awk '/^```layers$/ {inside = 1; next}
         inside && /^```/ {exit}
         inside {sub(/   .*$/, ""); lines[++count] = $0}
         END {for (k = 1; k <= count; ++k) {
                  n = split(lines[k], folders, /, */)
                  for (f = 1; f <= n; ++f) print folders[f], count - k + 1
              }}' "$1/docs/HACKING.md"
}

# The folder a file belongs to: src/<folder>/, include/tandrel/<folder>/ or python/.
folder_of() {
    case $1 in
    src/*/*) echo "$1" | cut -d/ -f2 ;;
    include/tandrel/*/*) echo "$1" | cut -d/ -f3 ;;
    python/*) echo python ;;
    *) echo "" ;;
    esac
}

check_tree() {
    tree=$1
    failed=0
    ranks=$(layer_ranks "$tree")
    if [ -z "$ranks" ]; then
        echo "docs/HACKING.md: no \`\`\`layers block"
        return 1
    fi
    rank_of() { echo "$ranks" | awk -v folder="$1" '$1 == folder {print $2}'; }
    for folder in $(echo "$ranks" | cut -d' ' -f1); do
        [ -d "$tree/src/$folder" ] || [ -d "$tree/$folder" ] && continue
        echo "docs/HACKING.md: the layer order names '$folder', which is no folder"
        failed=1
    done
    cd "$tree"
    for file in $(find src include python -name '*.cpp' -o -name '*.hpp' | sort); do
        folder=$(folder_of "$file")
        case $file in include/tandrel/*/*) ;; include/*)
            echo "$file: a public header outside the folders of include/tandrel/"
            failed=1
            continue ;;
        esac
        own=$(rank_of "$folder")
        if [ -z "$own" ]; then
            echo "$file: its folder '$folder' is not in the layer order of docs/HACKING.md"
            failed=1
            continue
        fi
        for header in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
            case $header in
            *..*)
                echo "$file: includes \"$header\": no relative paths, name a public header"
                failed=1 ;;
            tandrel/*/*)
                if [ ! -f "include/$header" ]; then
                    echo "$file: includes \"$header\", which is no public header"
                    failed=1
                    continue
                fi
                target=$(echo "$header" | cut -d/ -f2)
                [ "$target" = "$folder" ] && continue
                theirs=$(rank_of "$target")
                if [ -z "$theirs" ] || [ "$theirs" -ge "$own" ]; then
                    echo "$file: includes \"$header\": $folder may include only layers below it"
                    failed=1
                fi ;;
            *)
                case $file in src/programs/*)
                    echo "$file: includes \"$header\": a program includes public headers only"
                    failed=1
                    continue ;;
                esac
                [ -f "$(dirname "$file")/$header" ] && continue
                echo "$file: includes \"$header\", which is neither public nor beside it"
                failed=1 ;;
            esac
        done
    done
    for file in $(find tests bench fuzz tools -name '*.cpp' -o -name '*.hpp' 2>/dev/null | sort); do
        if grep -q '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*\.\.' "$file"; then
            echo "$file: includes a relative path"
            failed=1
        fi
    done
    paths=$(sed -n 's/^target_include_directories(tandrel_core \(.*\))$/\1/p' CMakeLists.txt)
    if [ "$paths" != "PUBLIC include" ]; then
        echo "CMakeLists.txt: tandrel_core's include path is '$paths', not 'PUBLIC include'"
        failed=1
    fi
    cd - >/dev/null
    return $failed
}

status=0
check_tree "$root" || status=1

# The same check over a copy with one fault of each kind planted.
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
mkdir -p "$copy/docs" "$copy/tests"
cp -r "$root/src" "$root/include" "$root/python" "$copy/"
cp "$root/docs/HACKING.md" "$root/CMakeLists.txt" "$copy/"
mv "$copy/HACKING.md" "$copy/docs/"
echo '#include "tandrel/batch/batch.hpp"' >>"$copy/src/family/threads.cpp"
echo '#include "../input/core_pixels.hpp"' >>"$copy/src/maps/exr_map.cpp"
echo '#include "core_pixels.hpp"' >>"$copy/src/maps/writers.hpp"
echo '#include "writers.hpp"' >>"$copy/src/programs/tandrel.cpp"
echo '#include "tandrel/maps/no_such.hpp"' >>"$copy/src/cloud/make_cloud.cpp"
touch "$copy/include/tandrel/stray.hpp"
mkdir -p "$copy/src/stray" && touch "$copy/src/stray/stray.cpp"
printf '#include "../support/process.hpp"\n' >"$copy/tests/planted.cpp"
planted=$(check_tree "$copy" || true)
for fault in "src/family/threads.cpp: includes \"tandrel/batch/batch.hpp\"" \
             "src/maps/exr_map.cpp: includes \"../input/core_pixels.hpp\"" \
             "src/maps/writers.hpp: includes \"core_pixels.hpp\"" \
             "src/programs/tandrel.cpp: includes \"writers.hpp\"" \
             "src/cloud/make_cloud.cpp: includes \"tandrel/maps/no_such.hpp\"" \
             "include/tandrel/stray.hpp:" \
             "src/stray/stray.cpp: its folder 'stray'" \
             "tests/planted.cpp:"; do
    case $planted in *"$fault"*) ;; *)
        echo "layers check: a planted fault went unreported: $fault"
        status=1 ;;
    esac
done

[ $status -eq 0 ] && echo "layers: every include runs down the order of docs/HACKING.md"
exit $status
