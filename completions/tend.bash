# bash completion for tend: its options, then the command line after "--".

# Without bash-completion, file names are left to readline's own completion
# (no offers of ours, and the default taken for this one completion): it
# quotes and takes the quoting off as bash does for any file name, which
# compgen -f does not. Offers of ours are read one a line: a $(...) left
# unquoted would split them at blanks and expand their glob characters.
_tend_files() {
    compopt -o default
    COMPREPLY=()
}

_tend() {
    local cword=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]} i
    COMPREPLY=()

    # The first "--" starts the command, even where it is the value of -path:
    # that is where tend itself looks for it.
    for ((i = 1; i < cword; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] || continue
        if declare -F _command_offset >/dev/null; then
            _command_offset $((i + 1))
        elif ((cword == i + 1)); then
            # A program's name is quoted as a file's.
            compopt -o filenames
            mapfile -t COMPREPLY < <(compgen -c -- "$cur")
        else
            _tend_files
        fi
        return
    done

    # "=" is a word of its own here (COMP_WORDBREAKS): "-err=f" arrives as
    # "-err" "=" "f", and as "-err" "=" while nothing follows the "=".
    local name=
    if [[ $cur == = ]]; then
        name=${COMP_WORDS[cword - 1]}
        cur=
    elif ((cword > 1)) && [[ ${COMP_WORDS[cword - 1]} == = ]]; then
        name=${COMP_WORDS[cword - 2]}
    elif [[ ${COMP_WORDS[cword - 1]} == -path || ${COMP_WORDS[cword - 1]} == --path ]]; then
        name=-path
    fi

    case $name in
    -path | --path)
        if declare -F _filedir >/dev/null; then
            _filedir
        else
            _tend_files
        fi
        ;;
    -err | --err | -stdo | --stdo)
        mapfile -t COMPREPLY < <(compgen -W 'true false' -- "$cur")
        ;;
    '')
        # A bare boolean only repeats its default, and a separate word "false"
        # would end the options: each boolean is offered with its value. One
        # dash or two mean the same; the words keep the dashes typed.
        local d=-
        [[ $cur == --* ]] && d=--
        mapfile -t COMPREPLY < <(compgen -W "${d}path ${d}err=false ${d}err=true ${d}stdo=false ${d}stdo=true ${d}help --" -- "$cur")
        ;;
    esac
}
complete -F _tend tend
