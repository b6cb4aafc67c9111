# Data that an earlier scripts/run kept in the build folder, beside the program it
# started there. scripts/run moves it into the data folder itself while that folder holds
# nothing of the user's yet; otherwise it names, entry by entry, the commands that move
# what the data folder lacks, and the entries both folders hold, which it leaves to the
# user. Nothing is ever moved onto an entry of the user's. Sourced by lib.sh.

# Whether top-level name $1 is one of a data folder's entries (all the rest, the
# program's own files among them, are not data).
th_is_data_entry() {
  case "$1" in
    config.json* | secrets.json* | tunnels.json* | servers | backups | runtimes | cache | logs | data | bg) return 0 ;;
  esac
  return 1
}

# Files that every start of the program makes anew: nobody's data, never moved.
TH_RUN_FILES=(data/running.lock data/running.json data/mcp/runtime.json)
# The folders every start makes in its data folder when they are missing, still there
# (empty but for data/running.lock) once it has quit.
TH_START_FOLDERS=(servers backups runtimes cache data)

# Whether $1 is one of the further arguments.
th_is_one_of() {
  local want="$1" item
  shift
  for item in "$@"; do
    [[ "$item" == "$want" ]] && return 0
  done
  return 1
}

th_is_run_file() { th_is_one_of "$1" "${TH_RUN_FILES[@]}"; }

th_is_folder() { [[ -d "$1" && ! -L "$1" ]]; }

th_is_empty_folder() { th_is_folder "$1" && [[ -z "$(find "$1" -mindepth 1 -print -quit)" ]]; }

th_is_absent() { [[ ! -e "$1" && ! -L "$1" ]]; }

# Whether folder $1/$2 holds a file (anything but a folder) that is not a run file.
th_has_user_files() {
  local file
  while IFS= read -r -d '' file; do
    th_is_run_file "$2/$file" || return 0
  done < <(find -H "$1/$2" ! -type d -printf '%P\0')
  return 1
}

# Whether folder $1 holds anything of the user's: a file in one of its data entries
# (but entry $2, when given) other than a run file. Empty folders hold nothing.
th_holds_user_data() {
  local name
  while IFS= read -r -d '' name; do
    th_is_data_entry "$name" && [[ "$name" != "${2:-}" ]] || continue
    if ! th_is_folder "$1/$name" || th_has_user_files "$1" "$name"; then return 0; fi
  done < <(find -H "$1" -mindepth 1 -maxdepth 1 -printf '%P\0')
  return 1
}

# Whether path $1 of a data folder is one whole: a server folder, the backups of one
# server, a Java runtime. Two of them of the same name are not merged file by file.
th_is_whole() {
  [[ "$1" == servers/* || "$1" == backups/* || "$1" == runtimes/* ]] && [[ "${1#*/}" != */* ]]
}

# What moving the data of folder $1 into folder $2 takes, as $2 is now or, when $3 is
# "started", as it is once a program started from it has quit: TH_MOVE lists the
# entries (paths relative to both folders) that $2 lacks or holds as an empty folder,
# each to move whole; TH_BOTH those that both hold, to be settled by the user. Other
# folders in both are gone through entry by entry; folders without a file of the
# user's are left out.
th_plan_data_move() {
  TH_MOVE=()
  TH_BOTH=()
  TH_PLAN_STARTED="${3:-}"
  local name
  while IFS= read -r -d '' name; do
    if th_is_data_entry "$name"; then th_plan_entry "$1" "$2" "$name"; fi
  done < <(find -H "$1" -mindepth 1 -maxdepth 1 -printf '%P\0' | LC_ALL=C sort -z)
}

# Whether path $2 of data folder $1 is a folder, or is absent, when the lines are run:
# what a start makes is there then, when the plan counts with one.
th_will_be_folder() {
  th_is_folder "$1/$2" || { th_is_absent "$1/$2" && th_start_makes "$2" "${TH_START_FOLDERS[@]}"; }
}
th_will_be_absent() {
  th_is_absent "$1/$2" && ! th_start_makes "$2" "${TH_START_FOLDERS[@]}"
}
th_start_makes() { [[ "$TH_PLAN_STARTED" == started ]] && th_is_one_of "$@"; }

th_plan_entry() {
  local from="$1" to="$2" rel="$3" name
  if th_is_run_file "$rel"; then return 0; fi
  if th_is_folder "$from/$rel" && ! th_has_user_files "$from" "$rel"; then return 0; fi
  if th_is_folder "$from/$rel" && ! th_is_whole "$rel" && th_will_be_folder "$to" "$rel"; then
    while IFS= read -r -d '' name; do
      th_plan_entry "$from" "$to" "$rel/$name"
    done < <(find "$from/$rel" -mindepth 1 -maxdepth 1 -printf '%P\0' | LC_ALL=C sort -z)
  elif th_is_cache_file "$from" "$rel" || th_will_be_absent "$to" "$rel" ||
    { th_is_folder "$from/$rel" && th_is_empty_folder "$to/$rel"; }; then
    TH_MOVE+=("$rel")
  else
    TH_BOTH+=("$rel")
  fi
}

# Whether path $2 of folder $1 is a file of the program's cache/: such files of the data
# folder give way to the build folder's, which may list Javas added by hand, so they are
# moved whether or not the data folder has its own (every start writes a list of Javas).
th_is_cache_file() { [[ "$2" == cache/* ]] && ! th_is_folder "$1/$2"; }

# The command that moves entry $2 of build folder $1 without replacing anything of the
# user's, in TH_MV: a folder replaces an empty folder only (rename refuses any other, and
# mv fails saying so); a cache file replaces the data folder's; anything else goes only
# where nothing is.
th_move_command() {
  if th_is_folder "$1/$2"; then
    TH_MV=(mv -T --)
  elif th_is_cache_file "$1" "$2"; then
    TH_MV=(mv -f -T --)
  else
    TH_MV=(mv -n -T --)
  fi
}

# Prints the command line that moves entry $3 of build folder $1 to data folder $2. mv -n
# skips a target that is there by then (the program wrote it after the note was printed)
# without a word and with status 0, so such a line then says so and fails.
th_print_move_command() {
  local from="$1/$3" to="$2/$3"
  th_move_command "$1" "$3"
  printf '  %s %q %q' "${TH_MV[*]}" "$from" "$to"
  if [[ "${TH_MV[1]}" == -n ]]; then
    printf ' && [ ! -e %q ] && [ ! -L %q ] || { echo %q %q >&2; false; }' "$from" "$from" \
      "Not moved, the data folder has this already (keep one of the two):" "$to"
  fi
  printf '\n'
}

# Whether the build folder $1 is to be looked at for data of data folder $2: not when
# they are one folder, or the data folder lies inside it.
th_build_apart() {
  local build data
  build="$(cd "$1" && pwd -P)" && data="$(cd "$2" && pwd -P)" || return 1
  [[ "$data" != "$build" && "$data" != "$build"/* ]]
}

# Called by scripts/run before it starts the program from data folder $2: when build
# folder $1 holds data of an earlier scripts/run and the data folder nothing of the
# user's yet, moves that data there and says what it moved, while no program runs from
# either folder (each holds the lock data/running.lock for its whole life). The data
# folder's cache/ does not count: its program's first start made a list of Javas there,
# and such files of the data folder give way to the build folder's, which may list Javas
# added by hand. What is left, it points out.
th_take_data_from_build() {
  local build="$1" data="$2" rel moved=()
  th_build_apart "$build" "$data" && th_holds_user_data "$build" || return 0
  if ! th_holds_user_data "$data" cache && th_hold_run_locks "$build" "$data"; then
    th_plan_data_move "$build" "$data"
    for rel in "${TH_MOVE[@]}"; do
      th_move_command "$build" "$rel"
      "${TH_MV[@]}" "$build/$rel" "$data/$rel" 2>/dev/null || true
      if [[ -e "$build/$rel" || -L "$build/$rel" ]]; then break; fi
      moved+=("$rel")
    done
    th_release_run_locks
    if ((${#moved[@]} > 0)); then
      echo "Moved the data that an earlier scripts/run kept in the build folder $build into $data, where Tarnhold runs: ${moved[*]}" >&2
    fi
  fi
  th_note_data_in_build "$build" "$data"
}

# Says, every time, that build folder $1 still holds data that the program started from
# data folder $2 does not see and that goes with the build folder, and how to move it
# there without replacing anything: one command per entry the data folder lacks, and
# the entries both hold, which the user settles. The commands are for after the program
# started next has quit, so they count with what its start makes.
th_note_data_in_build() {
  local build="$1" data="$2" rel
  th_build_apart "$build" "$data" && th_holds_user_data "$build" || return 0
  th_plan_data_move "$build" "$data" started
  {
    echo "The build folder $build still holds data that an earlier scripts/run kept there."
    echo "Tarnhold now runs from $data and does not see it; deleting the build folder deletes it too."
    if ((${#TH_MOVE[@]} > 0)); then
      echo "To keep it, quit Tarnhold, then run these commands; each moves one entry that the data folder lacks or holds only as an empty folder, and none replaces anything else there but the program's cache files; a command that finds its entry there already moves nothing, says so and fails:"
      for rel in "${TH_MOVE[@]}"; do
        th_print_move_command "$build" "$data" "$rel"
      done
    fi
    if ((${#TH_BOTH[@]} > 0)); then
      echo "Both folders hold these, and nothing above touches them: keep one of each and delete the other, or move a server folder under a name the data folder lacks (the server folders that the build's config.json lists under \"instanceDirs\" can be adopted again):"
      for rel in "${TH_BOTH[@]}"; do
        printf '  %q  and  %q\n' "$build/$rel" "$data/$rel"
      done
    fi
    echo "This is said at every start until no file of that data is left in $build (empty folders and data/running.lock aside)."
  } >&2
}
