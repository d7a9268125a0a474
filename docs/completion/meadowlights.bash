# Bash completion for meadowlights, meadowlights-render, meadowlights-play and
# meadowlights-songc.

# Folders, and the files whose extension is one of $1 ("mid|midi|img").
_meadowlights_files() {
    local cur="$2" restore
    restore="$(shopt -p extglob)"
    shopt -s extglob
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X "!*.@($1)" -- "$cur"))
    eval "$restore"
}

_meadowlights_options() {
    local cur prev program
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    program="${COMP_WORDS[0]##*/}"
    local songs="mid|midi|MID|MIDI|img|IMG"
    [[ "$program" == meadowlights-songc ]] && songs="mid|midi|MID|MIDI"
    case "$prev" in
        --song)
            _meadowlights_files "$songs" "$cur"
            return ;;
        --decompile)
            _meadowlights_files "img|IMG" "$cur"
            return ;;
        --bank)
            _meadowlights_files "toml|TOML" "$cur"
            return ;;
        -o|--out|--output)
            COMPREPLY=($(compgen -f -- "$cur"))
            [[ -z "$cur" || "$cur" == - ]] && COMPREPLY+=(-)
            return ;;
        --seed|--seconds|--threads)
            COMPREPLY=()
            return ;;
    esac
    local options
    case "$program" in
        meadowlights-render) options="--song --bank -o --out --info --seed --threads -q --quiet -v --verbose -h --help --version" ;;
        meadowlights-songc) options="--bank -o --out --output --check --decompile --list-parameters --markdown -q --quiet -h --help --version" ;;
        meadowlights-play) options="--song --bank --seconds --seed -q --quiet -v --verbose -h --help --version" ;;
        *) options="-h --help --version" ;;
    esac
    # A word that is not an option is the song, for the programs that take one.
    if [[ "$cur" != -* && "$program" != meadowlights ]]; then
        _meadowlights_files "$songs" "$cur"
        return
    fi
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}

complete -o filenames -F _meadowlights_options meadowlights meadowlights-render meadowlights-play meadowlights-songc
