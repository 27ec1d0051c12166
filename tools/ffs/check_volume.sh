#!/usr/bin/env bash
# "test && ok ... || fail ..." is safe here: ok never fails.
# shellcheck disable=SC2015
# Independent check of the firmware files: wraps them into a volume with
# board_ffs and lets Debian's UEFIExtract (uefitool-cli) parse it. Passes
# only when UEFIExtract prints nothing but the expected note about the
# missing volume top file (it reports checksum and format errors, and a
# file whose data misses the alignment its attributes ask for, on standard
# output and still exits 0), lists every file with its GUID, type text,
# sections and UI name, decodes each dependency expression as written,
# says each checksum is valid, and dumps PE32 or TE section bodies
# byte-identical to the built images. For a file run in place it also
# checks, from UEFIExtract's figures, that the image's base (for a TE
# image, StrippedSize - 40 bytes before its header) lies on the
# SectionAlignment that llvm-objdump reads from the linked image, and that
# the file's data alignment is at least that. RAW sections (padding before
# the image section) and pad files are not listed in FACTS.
#
# Usage: check_volume.sh BOARD_FFS OBJDUMP WORK_DIR FACTS...
#   FACTS, one argument per firmware file:
#     FFS|GUID|TYPE TEXT|SECTION,SECTION,...|UI NAME|IMAGE|LINKED IMAGE
#   with UEFIExtract's own names for the type and sections; a dependency
#   section is written NAME=EXPRESSION. LINKED IMAGE, for a file run in
#   place, is the PE image whose SectionAlignment the file must keep. For
#   example
#     out/BoardPei.ffs|1A2B...|PEI module|PEI dependency=TRUE END,TE image,UI,Version|BoardPei|out/BoardPei.te|out/BoardPei.efi
set -euo pipefail

if (($# < 4)); then
  echo "usage: check_volume.sh BOARD_FFS OBJDUMP WORK_DIR FACTS..." >&2
  exit 2
fi
board_ffs=$1
objdump=$2
work_root=$3
shift 3
facts=("$@")

command -v UEFIExtract >/dev/null || {
  echo "FAIL UEFIExtract not found: scripts/deps.sh installs uefitool-cli" >&2
  exit 1
}

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
ok() { echo "ok   $*"; }

# UEFIExtract refuses to run where its dump folder exists: a fresh folder
# for every run.
mkdir -p "$work_root"
work=$(mktemp -d "$work_root/volume.XXXXXX")
trap 'rm -rf "$work"' EXIT

ffs_files=()
for fact in "${facts[@]}"; do
  ffs_files+=("${fact%%|*}")
done
"$board_ffs" volume --out "$work/volume.fv" "${ffs_files[@]}"

status=0
(cd "$work" && UEFIExtract volume.fv all >stdout.txt 2>stderr.txt) || status=$?
[[ $status -eq 0 ]] || fail "UEFIExtract exited with $status: $(cat "$work/stderr.txt")"

# A lone volume has no volume top file; anything else printed is a fault.
expected_note="parse: not a single Volume Top File is found, the image may be corrupted"
while IFS= read -r line; do
  [[ -z $line || $line == "$expected_note" ]] && continue
  fail "UEFIExtract says: $line"
done <"$work/stdout.txt"

report="$work/volume.fv.report.txt"
dump="$work/volume.fv.dump"
[[ -f $report && -d $dump ]] || {
  fail "UEFIExtract left no report or dump"
  exit 1
}
echo "--- UEFIExtract report ---"
cat "$report"
echo "--------------------------"

# Report rows as "Type|Subtype|Name" with the padding trimmed; the name
# column keeps a file's GUID and UI name ("-- GUID | Name").
rows=$(awk -F'|' 'NR > 1 {
    for (i = 1; i <= NF; ++i) { gsub(/^ +| +$/, "", $i) }
    name = $6; for (i = 7; i <= NF; ++i) name = name "|" $i
    print $1 "|" $2 "|" name }' "$report")

grep -qx "Volume|FFSv2|- 8C8CE578-8A3D-4F1C-9935-896185C32DD3" <<<"$rows" &&
  ok "volume parsed as FFSv2 (file system 8C8CE578-8A3D-4F1C-9935-896185C32DD3)" ||
  fail "no FFSv2 volume in the report"
volume_info=$(find "$dump" -mindepth 2 -maxdepth 2 -name info.txt | head -n 1)
grep -q "^Checksum: .*, valid$" "$volume_info" && ok "volume header checksum valid" || fail "volume header checksum not valid"
grep -qx "Erase polarity: 1" "$volume_info" && ok "volume erase polarity 1" || fail "volume erase polarity is not 1"
files_in_report=$(grep -v "^File|Pad|" <<<"$rows" | grep -c "^File|" || true)
[[ $files_in_report -eq ${#facts[@]} ]] && ok "$files_in_report files in the volume" ||
  fail "report lists $files_in_report files, expected ${#facts[@]}"

for fact in "${facts[@]}"; do
  IFS='|' read -r _ guid type sections ui image linked <<<"$fact"
  guid=${guid^^}
  label="$ui ($guid)"

  row="File|$type|-- $guid|$ui"
  if grep -qxF "$row" <<<"$rows"; then
    ok "$label: file type \"$type\", UI name \"$ui\""
  else
    fail "$label: no report row \"$row\""
  fi

  # The section rows that follow the file's row, up to the next non-section
  # row, without the RAW sections that pad before the image.
  found=$(awk -F'|' -v row="$row" '
      $0 == row { inside = 1; next }
      inside && $1 != "Section" { exit }
      inside && $2 != "Raw" { list = list (list == "" ? "" : ",") $2 }
      END { print list }' <<<"$rows")
  section_names=$(sed -E 's/=[^,]*//g' <<<"$sections")
  [[ $found == "$section_names" ]] && ok "$label: sections $found" ||
    fail "$label: sections \"$found\", expected \"$section_names\""

  # The file's dump folder is the one whose info names its GUID.
  info=$(grep -lx "File GUID: $guid" "$dump"/*/*/info.txt 2>/dev/null | head -n 1 || true)
  if [[ -z $info ]]; then
    fail "$label: no dump folder"
    continue
  fi
  folder=$(dirname "$info")
  for check in "Header checksum" "Data checksum"; do
    grep -q "^$check: [0-9A-F]*h, valid$" "$info" && ok "$label: $(grep "^$check" "$info")" ||
      fail "$label: $(grep "^$check" "$info" || echo "$check missing")"
  done
  # UEFIExtract decodes dependency sections itself, one opcode a line.
  IFS=',' read -ra expected_sections <<<"$sections"
  for section in "${expected_sections[@]}"; do
    [[ $section == *=* ]] || continue
    name=${section%%=*}
    expression=${section#*=}
    section_info=("$folder"/*" $name section/info.txt")
    decoded=$(sed -n '/^Parsed expression:$/,$p' "${section_info[0]}" 2>/dev/null | tail -n +2 | paste -sd' ' || true)
    [[ ${decoded^^} == "${expression^^}" ]] && ok "$label: $name expression $decoded" ||
      fail "$label: $name expression \"$decoded\", expected \"$expression\""
  done

  kind="PE32"
  [[ $sections == *"TE image"* ]] && kind="TE"
  image_sections=("$folder"/*" $kind image section")
  body="${image_sections[0]}/body.bin"
  if [[ ${#image_sections[@]} -ne 1 || ! -f $body ]]; then
    fail "$label: expected one $kind section body in the dump"
    continue
  elif cmp -s "$body" "$image"; then
    ok "$label: $kind section body identical to $(basename "$image") ($(stat -c %s "$image") bytes)"
  else
    fail "$label: $kind section body differs from $image"
  fi

  [[ -n $linked ]] || continue
  # In place: the image's base lies on its section alignment when the
  # volume does, and the file asks the volume builder for at least that.
  alignment=$(("0x$("$objdump" -p "$linked" | awk '$1 == "SectionAlignment" { print $2 }')"))
  attributes=$((0x$(sed -n 's/^Attributes: \([0-9A-F]*\)h$/\1/p' "$info")))
  data_alignments=(1 16 128 512 1024 4096 32768 65536)
  data_alignment=${data_alignments[$(((attributes >> 3) & 7))]}
  ((data_alignment < 8)) && data_alignment=8
  ((data_alignment >= alignment)) &&
    ok "$label: file data aligned on $data_alignment bytes (attributes $(printf '%02Xh' "$attributes")), the image's sections on $alignment" ||
    fail "$label: file data aligned on $data_alignment bytes only, the image's sections need $alignment"
  image_info="${image_sections[0]}/info.txt"
  field() { sed -n "s/^$1: \([0-9A-F]*\)h.*/\1/p" "$image_info"; }
  body_at=$((0x$(field Base) + 0x$(field "Header size")))
  base=$body_at
  [[ $kind == TE ]] && base=$((body_at - 0x$(field "Stripped size") + 40))
  where="image body at volume offset $(printf '0x%X' "$body_at"), its base at $( ((base < 0)) && printf -- '-0x%X' $((-base)) || printf '0x%X' "$base")"
  ((base % alignment == 0)) && ok "$label: $where, on $alignment bytes" || fail "$label: $where, not on $alignment bytes"
done

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
